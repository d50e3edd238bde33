#include "tunnelclient/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <future>
#include <thread>

#include "net/errors.h"
#include "net/servernet.h"
#include "tunnelclient/testserver_test.h"

namespace quillmar::tunnelclient {
namespace {

using namespace testing;
using namespace std::chrono_literals;

DialOptions optionsFor(const std::string& url) {
  DialOptions o;
  o.URL = url;
  o.Headers = {{"Authorization", "Bearer tok-1"}};
  o.Subprotocol = "quillmar.tunnel.v1";
  return o;
}

// Accepts the upgrade, hands over what it saw and waits until the client goes.
TestServer::Handler recordUpgrade(std::promise<SeenRequest>& seen) {
  return [&seen](tcp::socket& s) {
    websocket::stream<tcp::socket&> ws(s);
    SeenRequest r;
    acceptWS(ws, "quillmar.tunnel.v1", &r);
    seen.set_value(r);
    beast::flat_buffer buf;
    boost::system::error_code ec;
    ws.read(buf, ec);
  };
}

TEST(WebSocketTest, UpgradeCarriesTokenAndSubprotocolWithoutCompression) {
  std::promise<SeenRequest> seen;
  TestServer server(recordUpgrade(seen));
  auto conn =
      WebSocket::Dial(base::Context::Background(), optionsFor(server.url() + "/api/v1/tunnel"));
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->subprotocol(), "quillmar.tunnel.v1");
  SeenRequest r = seen.get_future().get();
  EXPECT_EQ(r.target, "/api/v1/tunnel");
  EXPECT_EQ(r.authorization, "Bearer tok-1");
  EXPECT_EQ(r.protocol, "quillmar.tunnel.v1");
  EXPECT_EQ(r.extensions, "");
  EXPECT_EQ(r.host, "127.0.0.1:" + std::to_string(server.port()));
}

TEST(WebSocketTest, RefusedUpgradeKeepsStatusAndBody) {
  struct Case {
    http::status status;
    std::string body;
  };
  for (const Case& c :
       std::vector<Case>{{http::status::forbidden, R"({"reason":"tunnel.disabled"})"},
                         {http::status::unauthorized, "not json"},
                         {http::status::not_found, ""}}) {
    TestServer server([&](tcp::socket& s) { refuseHTTP(s, c.status, c.body); });
    auto conn =
        WebSocket::Dial(base::Context::Background(), optionsFor(server.url() + "/api/v1/tunnel"));
    ASSERT_FALSE(conn);
    const auto* refused = base::as<UpgradeRefused>(conn.error());
    ASSERT_NE(refused, nullptr) << conn.error().message();
    EXPECT_EQ(refused->Status, static_cast<int>(c.status));
    EXPECT_EQ(refused->Body, c.body);
  }
}

TEST(WebSocketTest, RefusedConnectionIsAnError) {
  int port;
  {
    TestServer server([](tcp::socket&) {});
    port = server.port();
  }
  auto conn = WebSocket::Dial(base::Context::Background(),
                              optionsFor("ws://127.0.0.1:" + std::to_string(port) + "/x"));
  ASSERT_FALSE(conn);
  EXPECT_EQ(base::as<UpgradeRefused>(conn.error()), nullptr);
  EXPECT_TRUE(base::is(conn.error(), servernet::ErrConnect));
  const auto* netErr = base::as<net::NetError>(conn.error());
  ASSERT_NE(netErr, nullptr);
  EXPECT_EQ(netErr->Op, "dial");
}

TEST(WebSocketTest, MessageOverLimitFailsReadAndClosesWith1009) {
  std::promise<int> closeCode;
  TestServer server([&](tcp::socket& s) {
    websocket::stream<tcp::socket&> ws(s);
    acceptWS(ws, "");
    ws.text(true);
    ws.write(asio::buffer(std::string(100, 'x')));
    beast::flat_buffer buf;
    boost::system::error_code ec;
    ws.read(buf, ec);
    closeCode.set_value(ec == websocket::error::closed ? ws.reason().code : -1);
  });
  auto conn = WebSocket::Dial(base::Context::Background(), optionsFor(server.url()));
  ASSERT_TRUE(conn) << conn.error().message();
  (*conn)->setReadLimit(99);
  auto msg = (*conn)->read(base::Context::Background());
  ASSERT_FALSE(msg);
  EXPECT_EQ(closeCode.get_future().get(), 1009);
}

TEST(WebSocketTest, PeerCloseIsReportedWithStatusAndReason) {
  TestServer server([&](tcp::socket& s) {
    websocket::stream<tcp::socket&> ws(s);
    acceptWS(ws, "");
    ws.close(websocket::close_reason(websocket::close_code::policy_error, "tunnel.disabled"));
  });
  auto conn = WebSocket::Dial(base::Context::Background(), optionsFor(server.url()));
  ASSERT_TRUE(conn) << conn.error().message();
  auto msg = (*conn)->read(base::Context::Background());
  ASSERT_FALSE(msg);
  const auto* closed = base::as<CloseReceived>(msg.error());
  ASSERT_NE(closed, nullptr) << msg.error().message();
  EXPECT_EQ(closed->Code, 1008);
  EXPECT_EQ(closed->Reason, "tunnel.disabled");
}

TEST(WebSocketTest, BinaryAndTextMessagesReadAlikeAndPingGetsPong) {
  TestServer server([&](tcp::socket& s) {
    websocket::stream<tcp::socket&> ws(s);
    acceptWS(ws, "");
    ws.binary(true);
    ws.write(asio::buffer(std::string("bin")));
    ws.text(true);
    ws.write(asio::buffer(std::string("txt")));
    beast::flat_buffer buf;
    ws.read(buf);  // answers the client's ping while waiting for its message
    ws.text(true);
    ws.write(buf.data());
    ws.read(buf);
  });
  auto conn = WebSocket::Dial(base::Context::Background(), optionsFor(server.url()));
  ASSERT_TRUE(conn) << conn.error().message();
  WebSocket& c = **conn;
  EXPECT_EQ(c.read(base::Context::Background()).value_or("?"), "bin");
  EXPECT_EQ(c.read(base::Context::Background()).value_or("?"), "txt");
  // Pongs are processed by a running read, as in the session.
  auto echoed = std::async(std::launch::async, [&] { return c.read(base::Context::Background()); });
  base::Context pingCtx = base::WithTimeout(base::Context::Background(), 5s);
  EXPECT_FALSE(c.ping(pingCtx)) << "ping failed";
  EXPECT_FALSE(c.writeText(base::Context::Background(), "echo"));
  EXPECT_EQ(echoed.get().value_or("?"), "echo");
}

TEST(WebSocketTest, CancellationAndDeadlineEndBlockedOperations) {
  TestServer server([&](tcp::socket& s) {
    websocket::stream<tcp::socket&> ws(s);
    acceptWS(ws, "");
    beast::flat_buffer buf;
    boost::system::error_code ec;
    ws.read(buf, ec);  // never answers anything
  });
  {
    auto conn = WebSocket::Dial(base::Context::Background(), optionsFor(server.url()));
    ASSERT_TRUE(conn) << conn.error().message();
    base::Context ctx = base::WithCancel(base::Context::Background());
    std::thread canceller([&] {
      std::this_thread::sleep_for(50ms);
      ctx.cancel();
    });
    auto msg = (*conn)->read(ctx);
    canceller.join();
    ASSERT_FALSE(msg);
    EXPECT_TRUE(base::is(msg.error(), base::Canceled)) << msg.error().message();
  }
  {
    auto conn = WebSocket::Dial(base::Context::Background(), optionsFor(server.url()));
    ASSERT_TRUE(conn) << conn.error().message();
    // No read runs, so the pong can never be seen: the ping ends at its deadline.
    base::Error err = (*conn)->ping(base::WithTimeout(base::Context::Background(), 100ms));
    EXPECT_TRUE(base::is(err, base::DeadlineExceeded)) << err.message();
  }
}

// A proxy that accepts one CONNECT, records its request line, and splices the tunnel to `to`.
class FakeProxy {
 public:
  explicit FakeProxy(int to)
      : server_([this, to](tcp::socket& client) {
          asio::streambuf head;
          asio::read_until(client, head, "\r\n\r\n");
          std::string text(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
          requestLine.set_value(text.substr(0, text.find("\r\n")));
          asio::io_context io;
          tcp::socket upstream(io);
          upstream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), to));
          asio::write(client,
                      asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")));
          std::thread back([&] { pump(upstream, client); });
          pump(client, upstream);
          back.join();
        }) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::promise<std::string> requestLine;

 private:
  static void pump(tcp::socket& from, tcp::socket& to) {
    char buf[4096];
    boost::system::error_code ec;
    for (;;) {
      size_t n = from.read_some(asio::buffer(buf), ec);
      if (ec) break;
      asio::write(to, asio::buffer(buf, n), ec);
      if (ec) break;
    }
    to.shutdown(tcp::socket::shutdown_both, ec);
  }
  TestServer server_;
};

TEST(WebSocketTest, ProxyFromEnvironmentIsUsedThroughConnect) {
  TestServer server([&](tcp::socket& s) {
    websocket::stream<tcp::socket&> ws(s);
    SeenRequest r;
    acceptWS(ws, "quillmar.tunnel.v1", &r);
    ws.text(true);
    ws.write(asio::buffer(r.host));
    beast::flat_buffer buf;
    boost::system::error_code ec;
    ws.read(buf, ec);
  });
  FakeProxy proxy(server.port());
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  // The name never resolves: only the proxy may see it.
  auto conn = WebSocket::Dial(base::Context::Background(),
                              optionsFor("ws://tunnel.invalid:8080/api/v1/tunnel"));
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(proxy.requestLine.get_future().get(), "CONNECT tunnel.invalid:8080 HTTP/1.1");
  EXPECT_EQ((*conn)->read(base::Context::Background()).value_or("?"), "tunnel.invalid:8080");
  (*conn)->drop();
}

// User information in the service address is never sent, nor taken for part of the host.
TEST(WebSocketTest, UserInformationOfTheAddressIsNotUsed) {
  std::promise<SeenRequest> seen;
  TestServer server(recordUpgrade(seen));
  auto conn = WebSocket::Dial(
      base::Context::Background(),
      optionsFor("ws://user:pass@127.0.0.1:" + std::to_string(server.port()) + "/api/v1/tunnel"));
  ASSERT_TRUE(conn) << conn.error().message();
  SeenRequest r = seen.get_future().get();
  EXPECT_EQ(r.host, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(r.authorization, "Bearer tok-1");
  (*conn)->drop();
}

// What the environment's proxy allows, decided before any connection; no message shows a
// password.
TEST(WebSocketTest, ProxiesTheTunnelCannotSpeakAreRefusedUpFront) {
  struct Case {
    std::string proxy;
    std::string error;  // empty: usable
  };
  const std::vector<Case> cases = {
      {"http://user:pass@proxy.example:3128", ""},
      {"proxy.example:3128", ""},
      {"socks5://user:pass@127.0.0.1:1",
       R"(proxy "socks5://***@127.0.0.1:1": only http proxies are supported)"},
      {"HTTPS://proxy.example",
       R"(proxy "HTTPS://proxy.example": only http proxies are supported)"},
      {"http://user:pass@", R"(proxy "http://***@": no host)"},
  };
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  for (const Case& c : cases) {
    setenv("HTTPS_PROXY", c.proxy.c_str(), 1);
    EXPECT_EQ(checkProxy("wss://service.example/api/v1/tunnel").message(), c.error) << c.proxy;
    // A loopback service is reached directly, whatever the proxy.
    EXPECT_FALSE(checkProxy("wss://127.0.0.1:8443/api/v1/tunnel")) << c.proxy;
  }
  unsetenv("HTTPS_PROXY");
  EXPECT_EQ(checkProxy("wss://user:pass@/x").message(),
            R"(websocket: unsupported address "wss://***@/x")");
}

}  // namespace
}  // namespace quillmar::tunnelclient
