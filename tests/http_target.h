// A local HTTP service for the tests that tunnel webhooks to one: 127.0.0.1 on a free port, a
// thread per connection, kept-alive connections, each answer made by the test's own function.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmar::testsupport {

class HttpTarget {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;
  // Called on the connection's thread; may block (the connection waits).
  using Answer = std::function<Response(const Request&)>;

  explicit HttpTarget(Answer answer)
      : answer_(std::move(answer)),
        acceptor_(io_,
                  boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    accepting_ = std::thread([this] { acceptLoop(); });
  }
  // Stops accepting, ends the open connections and waits for their threads; an answer that
  // blocks must be released before.
  ~HttpTarget() {
    stopping_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    accepting_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& s : open_) s->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
    for (auto& t : workers_) t.join();
  }
  HttpTarget(const HttpTarget&) = delete;
  HttpTarget& operator=(const HttpTarget&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void acceptLoop() {
    for (;;) {
      auto s = std::make_shared<boost::asio::ip::tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*s, ec);
      if (ec || stopping_) return;
      std::lock_guard lock(mu_);
      open_.push_back(s);
      workers_.emplace_back([this, s] { serve(*s); });
    }
  }
  void serve(boost::asio::ip::tcp::socket& s) {
    boost::beast::flat_buffer buf;
    for (;;) {
      Request req;
      boost::system::error_code ec;
      boost::beast::http::read(s, buf, req, ec);
      if (ec) return;
      Response res = answer_(req);
      res.prepare_payload();
      boost::beast::http::write(s, res, ec);
      if (ec) return;
    }
  }

  Answer answer_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accepting_;
  std::mutex mu_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> open_;
  std::vector<std::thread> workers_;
};

}  // namespace quillmar::testsupport
