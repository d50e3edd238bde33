// Test-only: a loopback TCP server on 127.0.0.1:0 that hands each accepted connection to a
// handler on its own thread, helpers to speak WebSocket on it with Beast, and a collector of
// the tunnel's output. Used by the tunnel client's tests; the server stops and joins
// everything in its destructor.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tunnelclient/forward.h"
#include "tunnelclient/run.h"

namespace quillmar::tunnelclient::testing {

// forward, waited for: the answer frame, or an "error" frame with reason "test.no_answer" when
// none came within 20 s.
inline wire::Frame forwardAndWait(const base::Context& serving, std::string_view target,
                                  const net::HttpClient& client, const Options& options,
                                  const wire::Frame& request) {
  auto answered = std::make_shared<std::promise<wire::Frame>>();
  std::future<wire::Frame> answer = answered->get_future();
  forward(serving, *parseTarget(target), client, options, request,
          [answered](wire::Frame frame) { answered->set_value(std::move(frame)); });
  if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    return {.Type = "error", .DeliveryID = request.DeliveryID, .Reason = "test.no_answer"};
  }
  return answer.get();
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class TestServer {
 public:
  using Handler = std::function<void(tcp::socket&)>;

  explicit TestServer(Handler handler)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        handler_(std::move(handler)) {
    port_ = acceptor_.local_endpoint().port();
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }
  ~TestServer() {
    stopping_ = true;
    // Wake the blocked accept with a connection of our own rather than closing the acceptor
    // under it: Asio objects are not safe to use from two threads at once. The poke has its
    // own io_context so that nothing of the server's is touched from this thread.
    boost::system::error_code ec;
    asio::io_context pokeIo;
    tcp::socket poke(pokeIo);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    acceptThread_.join();
    acceptor_.close(ec);
    {
      std::lock_guard lock(mu_);
      for (int fd : shutdownFds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int fd : shutdownFds_) ::close(fd);
  }

  int port() const { return port_; }
  std::string url(const std::string& scheme = "ws") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      tcp::socket* s;
      {
        // The server owns every accepted socket until it stops. It also keeps a duplicate of
        // each descriptor, so the destructor can shut down a connection whose handler is
        // blocked on it without touching the socket object that the handler's thread uses.
        std::lock_guard lock(mu_);
        int dup = ::dup(socket.native_handle());
        if (dup >= 0) shutdownFds_.push_back(dup);
        s = &sockets_.emplace_back(std::move(socket));
      }
      workers_.emplace_back([this, s] {
        try {
          handler_(*s);
        } catch (const std::exception&) {
          // The client dropped the connection; that is what many tests do.
        }
      });
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  Handler handler_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::list<tcp::socket> sockets_;
  std::vector<int> shutdownFds_;
};

// What the server saw of the upgrade request.
struct SeenRequest {
  std::string target, authorization, protocol, extensions, host;
};

// Accepts a WebSocket upgrade, answering with `protocol` as the selected subprotocol (none when
// empty), and records the request.
template <class WS>
void acceptWS(WS& ws, const std::string& protocol, SeenRequest* seen = nullptr) {
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  http::read(ws.next_layer(), buf, req);
  if (seen) {
    seen->target = std::string(req.target());
    seen->authorization = std::string(req[http::field::authorization]);
    seen->protocol = std::string(req[http::field::sec_websocket_protocol]);
    seen->extensions = std::string(req[http::field::sec_websocket_extensions]);
    seen->host = std::string(req[http::field::host]);
  }
  ws.set_option(websocket::stream_base::decorator([protocol](websocket::response_type& res) {
    if (!protocol.empty()) res.set(http::field::sec_websocket_protocol, protocol);
  }));
  ws.accept(req);
}

// Answers the upgrade request with a plain HTTP response.
inline void refuseHTTP(tcp::socket& socket, http::status status, const std::string& body) {
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  http::read(socket, buf, req);
  http::response<http::string_body> res(status, 11);
  res.body() = body;
  res.prepare_payload();
  http::write(socket, res);
}

// Collects what a tunnel writes to its output, one entry per write, and lets a test wait for
// the n-th one.
class OutputLines {
 public:
  Output output() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
  }
  std::vector<std::string> waitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return lines_.size() >= n; });
    return lines_;
  }
  std::vector<std::string> get() { return waitFor(0); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace quillmar::tunnelclient::testing
