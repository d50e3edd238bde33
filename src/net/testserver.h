// A tiny HTTP/1.1 server on 127.0.0.1:0 for tests of the client code: it records what arrives,
// answers through a handler, keeps connections alive and counts them. Header-only so that the
// tests of several components can include it without it landing in a library.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "support/socket.h"

namespace quillmar::nettest {

struct Seen {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Names compare without regard to case and the first match wins; an absent header and an empty
  // one both give "".
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](unsigned char a, unsigned char b) {
            return std::tolower(a) == std::tolower(b);
          }))
        return v;
    return {};
  }
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool hang = false;   // never answer; the connection stays open until the server stops
  bool close = false;  // end the connection cleanly after the answer
};

// The context of a test that cancels nothing.
inline base::Context background() { return base::Context::Background(); }

inline Reply reply(int status, std::string body,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
  return Reply{.status = status, .headers = std::move(headers), .body = std::move(body)};
}

// One thread accepts and each connection gets its own worker, which runs the handler. Handlers for
// different connections can therefore run at the same time and must guard any state they share.
class TestServer {
 public:
  using Handler = std::function<Reply(const Seen&)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = testsupport::listenLoopback(64, port_);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // The order matters. Joining the acceptor first means `open_` and `workers_` no longer grow; the
  // shutdown then wakes workers blocked on a socket. The lock is dropped before the joins because
  // a worker may still need it to record a request, and descriptors are closed last so that their
  // numbers cannot be reused while a worker holds them.
  ~TestServer() {
    stop_ = true;
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int fd : open_) ::close(fd);
    ::close(listener_);
  }

  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int connections() const { return connections_; }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      // The 20 ms timeout bounds how long a stop goes unnoticed while no client connects.
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads into `buf` until it holds `want` bytes or `until` appears; false on EOF or stop.
  bool fill(int fd, std::string& buf, size_t want, std::string_view until = {}) {
    // With `until` empty the size decides, otherwise the marker does. Bytes past the goal stay in
    // `buf`, and a goal already met returns true without reading.
    while (until.empty() ? buf.size() < want : buf.find(until) == std::string::npos) {
      if (stop_ || buf.size() > (1 << 24)) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char chunk[16384];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }

  void serve(int fd) {
    std::string buf;
    while (fill(fd, buf, 0, "\r\n\r\n")) {
      size_t end = buf.find("\r\n\r\n");
      Seen req = parseHead(buf.substr(0, end));
      buf.erase(0, end + 4);
      // A missing Content-Length parses as 0, so the body is empty and the next fill() returns at
      // once. With length 3 and "abcGET" buffered, the body is "abc" and "GET" stays as the start
      // of the next request.
      size_t length = std::strtoul(req.header("Content-Length").c_str(), nullptr, 10);
      if (!fill(fd, buf, length)) break;
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      {
        // Recorded before the handler runs, so a test that has its answer also finds the request
        // in seen(). The lock ends with this block, which lets a handler call seen() itself.
        std::lock_guard lock(mu_);
        seen_.push_back(req);
      }
      Reply reply = handler_(req);
      if (reply.hang) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        break;
      }
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
      bool hasLength = false;
      for (const auto& [k, v] : reply.headers) {
        out += k + ": " + v + "\r\n";
        // A length given by the handler, in this spelling, replaces the automatic one. A test can
        // so announce 10 bytes, send 3 and set `close` to produce a body that is cut short.
        hasLength = hasLength || k == "Content-Length" || k == "Transfer-Encoding";
      }
      if (!hasLength && req.method != "HEAD")
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      out += "\r\n" + reply.body;
      if (!sendAll(fd, out)) break;
      if (reply.close) {
        ::shutdown(fd, SHUT_WR);
        break;
      }
    }
  }

  bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      // send() may take just part of the data, hence the loop; MSG_NOSIGNAL turns a vanished
      // client into an error instead of a SIGPIPE that would kill the test.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  static Seen parseHead(const std::string& head) {
    Seen s;
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    // The target lies between the first and last space: in "GET /a?b HTTP/1.1" these are at 3 and
    // 8, which leaves the 4 characters "/a?b".
    size_t a = first.find(' '), b = first.rfind(' ');
    s.method = first.substr(0, a);
    s.target = first.substr(a + 1, b - a - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      // The head arrives without its closing blank line, so the last header has no line end of its
      // own and runs to the end of the text.
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      if (size_t c = line.find(':'); c != std::string::npos) {
        size_t v = line.find_first_not_of(' ', c + 1);
        s.headers.emplace_back(line.substr(0, c), v == std::string::npos ? "" : line.substr(v));
      }
      pos = e + 2;
    }
    return s;
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  // Guards `open_`, `workers_` and `seen_` while threads run; the destructor goes without it once
  // the threads that change them are joined.
  mutable std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::vector<Seen> seen_;
  std::thread acceptor_;
};

}  // namespace quillmar::nettest
