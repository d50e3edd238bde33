/*
 * Tests the connection layer over real sockets: address mapping, the handshake with its failures,
 * and writes from several threads. FakeService plays the service's side of one handshake and
 * passes on what it saw through promises. openAgainst runs the client's side and gathers both
 * views into an OpenResult for the tests to compare. The limits the tests rely on come from
 * environment variables set before the first test.
 */
#include "tunnelclient/conn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "settings/settings.h"
#include "tunnelclient/rejected.h"
#include "tunnelclient/testserver_test.h"

namespace quillmar::tunnelclient {
namespace {

using namespace testing;

// Settings for every test of this binary: a small message limit, so that an oversized message
// is cheap to send, and a short pong wait, so that a missed pong is noticed quickly.
class TunnelTestSettings : public ::testing::Environment {
 public:
  // GoogleTest runs this before the first test. The variables are set ahead of settings::init so
  // that it finds them, and the last argument, 1, overwrites values inherited from the shell.
  void SetUp() override {
    setenv("QUILLMAR_MAX_TUNNEL_BYTES", "4096", 1);
    setenv("QUILLMAR_TUNNEL_PING_TIMEOUT", "300ms", 1);
    settings::init();
  }
};
// GoogleTest takes ownership of the object and deletes it. The variable exists so that
// registration happens during static initialisation, before the tests start.
[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(new TunnelTestSettings);

TEST(ConnTest, ToWSMapsOrigins) {
  struct Case {
    std::string server, want, err;
  };
  // An empty err marks a row that must succeed.
  for (const Case& c : std::vector<Case>{
           {"https://host/", "wss://host", ""},
           {"https://host///", "wss://host", ""},
           {"http://host:8080", "ws://host:8080", ""},
           {"HTTPS://host", "", R"(invalid server "HTTPS://host": want http(s)://host)"},
           {"ftp://host/", "", R"(invalid server "ftp://host": want http(s)://host)"},
       }) {
    auto got = toWS(c.server);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.server << ": " << got.error().message();
      EXPECT_EQ(*got + std::string(kTunnelPath), c.want + "/api/v1/tunnel");
    } else {
      ASSERT_FALSE(got) << c.server;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

// A service that selects `protocol`, records the hello, answers with `reply` and then waits
// for the client to go away (reporting the close status it received, if any).
struct FakeService {
  std::string protocol = "quillmar.tunnel.v1";
  std::string reply;
  bool binary = false;
  // A promise takes one value, so each FakeService object can serve only one connection.
  std::promise<std::string> hello{};
  std::promise<int> closeCode{};

  void operator()(tcp::socket& s) {
    websocket::stream<tcp::socket&> ws(s);
    acceptWS(ws, protocol);
    beast::flat_buffer buf;
    boost::system::error_code ec;
    ws.read(buf, ec);
    // A client that leaves without a hello, as after a subprotocol mismatch, makes the read fail,
    // and the hello is then recorded as empty.
    hello.set_value(ec ? "" : beast::buffers_to_string(buf.data()));
    ws.binary(binary);
    ws.write(asio::buffer(reply), ec);
    buf.clear();
    // Blocks until the client closes or drops the connection. A close frame yields its status
    // code; any other ending is reported as 0.
    ws.read(buf, ec);
    closeCode.set_value(ec == websocket::error::closed ? ws.reason().code : 0);
  }
};

// Both sides of one handshake: the client's result, the hello text as the service received it, and
// the close status the service saw, 0 for none.
struct OpenResult {
  base::Result<wire::Frame> welcome;
  std::string hello;
  int closeCode;
};

OpenResult openAgainst(FakeService& service, const Options& options) {
  TestServer server([&](tcp::socket& s) { service(s); });
  auto c = dial(base::Context::Background(), server.url(), "tok");
  // Leaves before the wait on closeCode, which has no time limit.
  if (!c) return {base::fail(c.error()), "", 0};
  OpenResult r{open(base::Context::Background(), **c, options), "", 0};
  (*c)->ws->drop();
  auto helloFuture = service.hello.get_future();
  // If no hello is recorded within five seconds, r.hello stays empty and the test's comparison
  // reports it.
  if (helloFuture.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
    r.hello = helloFuture.get();
  // Can wait without a limit because the drop above ends the service's last read, after which the
  // value is set.
  r.closeCode = service.closeCode.get_future().get();
  return r;
}

TEST(ConnTest, OpenSendsHelloAndReadsWelcome) {
  struct Case {
    std::string name, reply;
    bool binary;
    wire::Frame want;
  };
  for (const Case& c : std::vector<Case>{
           {"lower case",
            R"({"type":"welcome","session_id":"s1","ping_sec":5,"deliver_timeout_sec":9})",
            false,
            {.Type = "welcome", .SessionID = "s1", .PingSec = 5, .DeliverTimeoutSec = 9}},
           {"upper case names",
            R"({"TYPE":"welcome","PING_SEC":5})",
            false,
            {.Type = "welcome", .PingSec = 5}},
           {"binary message",
            R"({"type":"welcome","features":["drain"]})",
            true,
            {.Type = "welcome", .Features = {"drain"}}},
       }) {
    FakeService service{.reply = c.reply, .binary = c.binary};
    Options options{.Endpoint = "ep1", .Target = "http://localhost:3000/"};
    OpenResult r = openAgainst(service, options);
    ASSERT_TRUE(r.welcome) << c.name << ": " << r.welcome.error().message();
    // Compares the whole frame, so a field that a row leaves out must still have its default
    // value.
    EXPECT_EQ(*r.welcome, c.want) << c.name;
    // Compared as raw text, so the order of the fields counts, and the version, not set in these
    // options, must be absent.
    EXPECT_EQ(
        r.hello,
        R"({"type":"hello","os":"linux","endpoint":"ep1","target":"http://localhost:3000/","features":["drain"]})")
        << c.name;
  }
}

TEST(ConnTest, OpenFailures) {
  struct Case {
    std::string name, protocol, reply, wantPrefix;
  };
  // Valid JSON whose 5000-character session id alone exceeds the 4096-byte limit from SetUp, so
  // size is the reason it fails.
  std::string big = R"({"type":"welcome","session_id":")" + std::string(5000, 's') + R"("})";
  for (const Case& c : std::vector<Case>{
           {"no subprotocol", "", "", R"(server speaks "", want "quillmar.tunnel.v1")"},
           {"other subprotocol", "other.v2", "",
            R"(server speaks "other.v2", want "quillmar.tunnel.v1")"},
           {"ping_sec as string", "quillmar.tunnel.v1", R"({"type":"welcome","ping_sec":"5"})",
            "decode frame: "},
           {"other first frame", "quillmar.tunnel.v1", R"({"type":"request","delivery_id":"d"})",
            R"(expected welcome, got "request")"},
           {"over the limit", "quillmar.tunnel.v1", big, "read frame: "},
       }) {
    FakeService service{.protocol = c.protocol, .reply = c.reply};
    OpenResult r = openAgainst(service, {});
    ASSERT_FALSE(r.welcome) << c.name;
    // Only the start is compared, as the rest of a read or decode error comes from the layers
    // below.
    EXPECT_TRUE(r.welcome.error().message().starts_with(c.wantPrefix))
        << c.name << ": " << r.welcome.error().message();
    // None of these failures is an "error" answer, so none may look like a rejection by the
    // service.
    EXPECT_EQ(base::as<RejectedError>(r.welcome.error()), nullptr) << c.name;
    if (c.name == "over the limit") {
      // 1009 is the WebSocket status for a message that is too big: the client has to send it
      // before the connection is dropped.
      EXPECT_EQ(r.closeCode, 1009);
    }
  }
}

// The reason must arrive unchanged in a RejectedError, with Closed clear because the refusal came
// during the handshake.
TEST(ConnTest, ErrorAnswerToHelloIsARejection) {
  FakeService service{
      .reply = R"({"type":"error","reason":"endpoint.not_found","message":"no such endpoint"})"};
  OpenResult r = openAgainst(service, {});
  ASSERT_FALSE(r.welcome);
  const auto* rejected = base::as<RejectedError>(r.welcome.error());
  ASSERT_NE(rejected, nullptr) << r.welcome.error().message();
  EXPECT_EQ(rejected->Reason, "endpoint.not_found");
  EXPECT_FALSE(rejected->Closed);
}

// Eight threads write 25 frames each, 200 in all. Every body is 20000 copies of the writer's own
// letter, and DeliveryID carries the writer's number, so the check can work out the expected body:
// "3" means all 'd'. Mixed-up messages would fail to decode or contain a foreign letter.
TEST(ConnTest, ConcurrentWritesArriveAsWholeFrames) {
  constexpr int kWriters = 8, kEach = 25;
  std::promise<std::vector<std::string>> received;
  TestServer server([&](tcp::socket& s) {
    websocket::stream<tcp::socket&> ws(s);
    acceptWS(ws, "quillmar.tunnel.v1");
    std::vector<std::string> got;
    for (int i = 0; i < kWriters * kEach; ++i) {
      beast::flat_buffer buf;
      ws.read(buf);
      got.push_back(beast::buffers_to_string(buf.data()));
    }
    received.set_value(std::move(got));
    beast::flat_buffer buf;
    boost::system::error_code ec;
    // Keeps the socket open until the client drops it, after all checks are done.
    ws.read(buf, ec);
  });
  auto c = dial(base::Context::Background(), server.url(), "tok");
  ASSERT_TRUE(c) << c.error().message();
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop changes it while earlier threads are still running.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        wire::Frame f{.Type = "response",
                      .DeliveryID = std::to_string(w),
                      .Body = std::string(20000, char('a' + w)),
                      .Status = 200};
        // An Error tests true when it holds a failure, so false means the frame was written.
        EXPECT_FALSE((*c)->write(base::Context::Background(), f));
      }
    });
  }
  for (auto& t : writers) t.join();
  std::vector<std::string> got = received.get_future().get();
  for (const std::string& text : got) {
    auto f = wire::Decode(text);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->Body, std::string(20000, char('a' + std::stoi(f->DeliveryID))));
  }
  (*c)->ws->drop();
}

}  // namespace
}  // namespace quillmar::tunnelclient
