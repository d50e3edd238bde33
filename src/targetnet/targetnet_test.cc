/*
 * Checks the client for local targets: the reason codes, the loopback rule, redirects and name
 * resolution. The first tests feed hand-made errors and addresses to Reason and checkLoopback; the
 * later ones send real requests to servers on loopback addresses. The name-resolution test starts
 * this same test program a second time inside its own network namespace, and the expectations on
 * names run only there.
 */
#include "targetnet/targetnet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "net/errors.h"
#include "net/testserver.h"

namespace quillmar::targetnet {
namespace {

using namespace std::chrono_literals;
using nettest::reply;

// Time limit 5s, no redirects followed, certificates verified, loopback addresses only.
net::HttpClient loopbackClient() { return Client(5s, 0, false, true); }

net::Request requestTo(const std::string& url) {
  net::Request r;
  r.url = url;
  return r;
}

// Reduces an answer to its status but passes a failure on with its error, so that callers can
// still look for ErrNonLoopback in it. The context's 10s lie above the 5s of the clients used
// here, so the client's own limit comes first.
base::Result<int> get(const net::HttpClient& client, const std::string& url) {
  auto res = client.send(base::WithTimeout(base::Context::Background(), 10s), requestTo(url));
  if (!res) return base::fail(res.error());
  return res->status();
}

TEST(TargetnetTest, ReasonAppliesRulesInOrder) {
  // Builds the kind of error that Reason takes for a failed connection: a network error whose
  // operation is "dial", with optional causes below it.
  auto dial = [](bool timeout, std::vector<base::Error> causes = {}) {
    return net::makeNetError({"dial", "127.0.0.1:9", timeout, "x"}, std::move(causes));
  };
  auto request = [](net::Failure kind, base::Error cause) {
    return net::makeRequestError({"GET", "http://127.0.0.1:9/", kind}, std::move(cause));
  };
  struct Case {
    std::string name;
    base::Error err;
    std::string want;
  };
  // The rows with two causes fix the order of the rules. A dial failure together with Canceled
  // gives "target.cancelled", but together with DeadlineExceeded it gives "target.unreachable".
  // The read time-out is a network error as well, but its operation is not "dial", so it reaches
  // the time-out rule.
  for (const Case& c : std::vector<Case>{
           {"cancelled", request(net::Failure::Canceled, base::Canceled), "target.cancelled"},
           {"cancelled dial", base::Error::Wrap("both", {dial(false), base::Canceled}),
            "target.cancelled"},
           {"refused", request(net::Failure::Connect, dial(false)), "target.unreachable"},
           {"dial time-out", request(net::Failure::Connect, dial(true)), "target.unreachable"},
           {"dial under passed deadline",
            base::Error::Wrap("both", {dial(false), base::DeadlineExceeded}), "target.unreachable"},
           {"deadline", request(net::Failure::Canceled, base::DeadlineExceeded), "target.timeout"},
           {"read time-out",
            request(net::Failure::Timeout, net::makeNetError({"read", "h:1", true, "x"})),
            "target.timeout"},
           {"refused address", request(net::Failure::Connect, dial(false, {ErrNonLoopback})),
            "target.unreachable"},
           {"anything else", base::Error::New("boom"), "target.unreachable"},
       }) {
    EXPECT_EQ(Reason(c.err), c.want) << c.name;
  }
}

TEST(TargetnetTest, LoopbackCheckAllowsOnlyLoopbackAddresses) {
  struct Case {
    std::string host;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1", true},
                                         {"127.255.3.4", true},
                                         {"::1", true},
                                         {"::ffff:127.0.0.2", true},
                                         {"10.0.0.1", false},
                                         {"192.0.2.7", false},
                                         {"::ffff:10.0.0.1", false},
                                         {"::2", false},
                                         {"fe80::1", false},
                                         {"localhost", false},
                                         {"", false}}) {
    base::Error err = checkLoopback(c.host, 80);
    EXPECT_EQ(err.ok(), c.allowed) << c.host;
    if (!c.allowed) {
      EXPECT_TRUE(base::is(err, ErrNonLoopback)) << c.host;
    }
  }
}

// Accepts on one loopback address and answers every request with 200 "ok".
class Listener {
 public:
  Listener(int family, const std::string& address) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port stays 0 and the system picks a free one at bind.
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      inet_pton(AF_INET, address.c_str(), &a->sin_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
      len = sizeof *a;
    }
    // False where the address cannot be bound, for instance on a machine without IPv6. No thread
    // is started then, and the destructor has nothing to join.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd_, 8) == 0;
    // Overwrites ss with the bound address, which is the only way to learn the port the system
    // picked.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    // Started last, when fd_ is already listening, because the thread uses it at once.
    if (ok_) thread_ = std::thread([this] { serveOne(); });
  }
  ~Listener() {
    // Waits for serveOne, which itself waits in accept4. Once ok() is true, a connection has to be
    // made before the Listener goes out of scope. The socket is closed only after the thread is
    // done with it.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  // Takes a single connection and answers it once, so each request needs a Listener of its own.
  void serveOne() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[4096];
    std::string head;
    // The request head ends at the first empty line, and it may arrive in several pieces. A GET
    // has no body to read after it.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    // Content-Length matches the two bytes of "ok". "Connection: close" tells the client not to
    // keep the connection for reuse, as it is closed right after the answer.
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  }
  int fd_ = -1, port_ = 0;
  bool ok_ = false;
  std::thread thread_;
};

TEST(TargetnetTest, LoopbackOnlyConnectsToLoopbackAddresses) {
  Listener v4(AF_INET, "127.0.0.2");
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(
      get(loopbackClient(), "http://127.0.0.2:" + std::to_string(v4.port()) + "/").value_or(0),
      200);

  Listener v6(AF_INET6, "::1");
  // Without IPv6 on the machine this half is left out rather than failed.
  if (v6.ok()) {
    EXPECT_EQ(get(loopbackClient(), "http://[::1]:" + std::to_string(v6.port()) + "/").value_or(0),
              200);
  }

  // A documentation-range address: nothing answers there, and the check refuses it before a
  // socket is even created.
  auto refused = get(loopbackClient(), "http://192.0.2.1:80/");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::is(refused.error(), ErrNonLoopback)) << refused.error().message();
  EXPECT_EQ(Reason(refused.error()), "target.unreachable");
}

TEST(TargetnetTest, RedirectLimitZeroReturnsTheRedirect) {
  // Every path but /next answers with a redirect to /next, so the status tells whether the client
  // followed it: 302 if not, 200 if it did.
  nettest::TestServer server([](const nettest::Seen& seen) {
    if (seen.target == "/next") return reply(200, "followed");
    return reply(302, "moved", {{"Location", "/next"}});
  });
  auto res = Client(5s, 0, false, false)
                 .send(base::Context::Background(), requestTo(server.url("/start")));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status(), 302);
  EXPECT_EQ(res->header("Location"), "/next");
  // The redirect's own body must still be readable when the redirect is the result.
  EXPECT_EQ(res->readUpTo(100).value_or(""), "moved");

  // With a limit of 5, the single redirect is within bounds and the final answer is the result.
  auto followed = Client(5s, 5, false, false)
                      .send(base::Context::Background(), requestTo(server.url("/start")));
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(followed->status(), 200);
}

// Runs the name-resolution cases in a private network namespace where only the loopback
// interface exists and /etc/hosts is our own: even a broken address check could not reach
// another machine there.
constexpr const char* kInNamespace = "QUILLMAR_TARGETNET_TEST_NETNS";

TEST(TargetnetTest, LoopbackOnlyRefusesNamesOfOtherAddresses) {
  // The first run finds the variable unset, starts the program again with it set, and returns with
  // that run's outcome. The second run skips this block and goes on to the real expectations.
  if (!std::getenv(kInNamespace)) {
    // Tries the same unshare options on a command that does nothing, so a system that forbids them
    // leads to a skip and not to a failure.
    if (std::system("unshare -rnm true >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "no network namespaces here";
    char dir[] = "/tmp/qm-targetnet-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string hosts = std::string(dir) + "/hosts";
    // lan-target.test has only a foreign address. dual.test has a foreign and a loopback one, so
    // the client must pass over the first to reach the server.
    std::ofstream(hosts) << "127.0.0.1 localhost\n192.0.2.10 lan-target.test\n"
                            "192.0.2.11 dual.test\n127.0.0.1 dual.test\n";
    char self[4096] = {};
    // readlink writes no terminating NUL. The zeroed buffer and the size less one make sure there
    // is one.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // The new namespace starts with its loopback interface down, hence "ip link set lo up". The
    // bind mount over /etc/hosts is seen only inside the new mount namespace. The steps are joined
    // with "&&", so a failed one ends in a non-zero code, and "exec" makes the test program's exit
    // code that of the shell. The filter limits the second run to this one test.
    std::string cmd = std::string("unshare -rnm sh -c 'ip link set lo up && mount --bind ") +
                      hosts + " /etc/hosts && " + kInNamespace + "=1 exec " + self +
                      " --gtest_filter=TargetnetTest.LoopbackOnlyRefusesNamesOfOtherAddresses'";
    // Blocks until the second run has ended, so the hosts file can be removed right after.
    int rc = std::system(cmd.c_str());
    std::remove(hosts.c_str());
    rmdir(dir);
    EXPECT_EQ(rc, 0) << "the run inside the namespace failed";
    return;
  }
  nettest::TestServer server([](const nettest::Seen&) { return reply(200, "ok"); });
  // Stands in as the proxy. Its record must stay empty, and its 502 could not be mistaken for the
  // server's 200.
  nettest::TestServer proxy([](const nettest::Seen&) { return reply(502, ""); });
  std::string port = std::to_string(server.port());

  auto refused = get(loopbackClient(), "http://lan-target.test:" + port + "/");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::is(refused.error(), ErrNonLoopback)) << refused.error().message();
  EXPECT_EQ(Reason(refused.error()), "target.unreachable");

  // Both kinds of address: only the loopback one is used.
  EXPECT_EQ(get(loopbackClient(), "http://dual.test:" + port + "/").value_or(0), 200);

  // Proxy settings do not apply: the name is refused by the check, not handed to the proxy.
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  // loopbackClient() makes a new client after the variable is set, so the setting is there to be
  // picked up if the client looked at it.
  auto viaProxy = get(loopbackClient(), "http://lan-target.test:" + port + "/");
  // Cleared before the assertions, because a failed ASSERT leaves the test at once.
  unsetenv("HTTP_PROXY");
  ASSERT_FALSE(viaProxy);
  EXPECT_TRUE(base::is(viaProxy.error(), ErrNonLoopback)) << viaProxy.error().message();
  EXPECT_TRUE(proxy.seen().empty());
  // The one request is the one for dual.test; neither refused attempt arrived here.
  EXPECT_EQ(server.seen().size(), 1u);
}

}  // namespace
}  // namespace quillmar::targetnet
