#include "tunnelclient/lookup.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace quillmar::tunnelclient {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// A resolver that hangs like a system resolver whose servers do not answer, until released or
// for 10 s at most; then it finds an address.
struct HangingResolver {
  std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::promise<void>> returned = std::make_shared<std::promise<void>>();

  Resolver resolver() const {
    return [release = release->get_future().share(), returned = returned](
               const std::string&, const std::string&, Endpoints& out) {
      release.wait_for(std::chrono::seconds(10));
      out.push_back(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 9));
      returned->set_value();
      return 0;
    };
  }
};

TEST(LookupTest, TheContextsEndAbandonsAHangingLookup) {
  HangingResolver hanging;
  base::Context ctx = base::WithCancel(base::Context::Background());
  // A lookup that waited for the resolver would come back after 10 s with its address.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.cancel();
  });
  Endpoints out;
  error_code ec = lookup(ctx, "example.test", "443", out, hanging.resolver());
  canceller.join();
  EXPECT_EQ(ec, asio::error::operation_aborted);
  EXPECT_TRUE(out.empty());
  // The late answer lands in state the lookup no longer shares with its caller.
  hanging.release->set_value();
  hanging.returned->get_future().wait();
}

TEST(LookupTest, AnswersAndFailuresOfTheResolver) {
  struct Case {
    int code;
    error_code want;
    int systemError = 0;  // what the failing lookup left in errno
  };
  const Case cases[] = {
      {0, {}},
      {EAI_NONAME, asio::error::host_not_found},
      {EAI_AGAIN, asio::error::host_not_found_try_again},
      {EAI_SERVICE, asio::error::service_not_found},
      {EAI_FAIL, asio::error::no_recovery},
      {EAI_SYSTEM, error_code(EMFILE, boost::system::system_category()), EMFILE},
  };
  for (const Case& c : cases) {
    auto resolver = [&](const std::string& host, const std::string& port, Endpoints& out) {
      EXPECT_EQ(host, "svc.test");
      EXPECT_EQ(port, "8443");
      if (c.code == 0) out.push_back(asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 8443));
      errno = c.systemError;
      return c.code;
    };
    Endpoints out;
    error_code ec = lookup(base::Context::Background(), "svc.test", "8443", out, resolver);
    EXPECT_EQ(ec, c.want) << c.code;
    EXPECT_EQ(out.size(), c.code == 0 ? 1u : 0u) << c.code;
  }
}

TEST(LookupTest, SystemResolverReadsLiteralAddresses) {
  Endpoints out;
  ASSERT_EQ(systemResolve("127.0.0.1", "8080", out), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8080));
  Endpoints v6;
  ASSERT_EQ(systemResolve("::1", "443", v6), 0);
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(v6[0], asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 443));
}

}  // namespace
}  // namespace quillmar::tunnelclient
