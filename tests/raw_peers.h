// Peers of the sandbox that the quillmar client never is: a bare tunnel WebSocket that says and
// reads only what a test makes it, and the sandbox's own count of its tunnel connections.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "account_sandbox.h"
#include "support/process.h"

namespace quillmar::testsupport {

// "127.0.0.1" and the port of an origin "http://127.0.0.1:PORT".
inline std::pair<std::string, uint16_t> hostPort(const std::string& origin) {
  std::string host = origin.substr(7);
  size_t colon = host.rfind(':');
  return {host.substr(0, colon), static_cast<uint16_t>(std::stoi(host.substr(colon + 1)))};
}

// A WebSocket connection to the tunnel path with the account's token.
class RawTunnelPeer {
 public:
  explicit RawTunnelPeer(const std::string& origin) : ws_(io_) {
    namespace websocket = boost::beast::websocket;
    auto [host, port] = hostPort(origin);
    boost::beast::get_lowest_layer(ws_).connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(host), port));
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(boost::beast::http::field::authorization,
              "Bearer " + std::string(AccountSandbox::kToken));
      req.set(boost::beast::http::field::sec_websocket_protocol, "quillmar.tunnel.v1");
    }));
    ws_.handshake(host, "/api/v1/tunnel");
  }
  void hello(const std::string& endpoint) {
    ws_.text(true);
    ws_.write(boost::asio::buffer(R"({"type":"hello","endpoint":")" + endpoint +
                                  R"(","target":"http://127.0.0.1:9"})"));
  }
  std::string read() {
    boost::beast::flat_buffer buf;
    ws_.read(buf);
    return boost::beast::buffers_to_string(buf.data());
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
};

// A member of the sandbox's tunnel state ("sessions", "draining", "connections"), -1 if absent.
inline int64_t tunnelCount(const AccountSandbox& sandbox, const std::string& member) {
  RunResult r = run("/usr/bin/curl", {"-sS", sandbox.origin() + "/_sandbox/tunnel"},
                    {.timeout = Millis(10000)});
  size_t at = r.out.find("\"" + member + "\":");
  return at == std::string::npos ? -1 : std::stoll(r.out.substr(at + member.size() + 3));
}

// Waits (bounded) until the member reaches `want`; the last value seen.
inline int64_t tunnelCountReaches(const AccountSandbox& sandbox, const std::string& member,
                                  int64_t want, Millis limit = Millis(10000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  int64_t seen = tunnelCount(sandbox, member);
  while (seen != want && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen = tunnelCount(sandbox, member);
  }
  return seen;
}

// A new endpoint of the sandbox's account; its token.
inline std::string newEndpoint(const AccountSandbox& sandbox) {
  std::string answer = sandbox.post("/api/v1/endpoints", R"({"name":"peer"})", true);
  size_t at = answer.find("\"token\":\"") + 9;
  return answer.substr(at, answer.find('"', at) - at);
}

}  // namespace quillmar::testsupport
