// Scripted event-stream answers on 127.0.0.1:0 for tests of the live stream and its reconnect
// loop: each connection in turn gets the next script (the head, then pieces after pauses, then
// the connection closes). Header-only, so that tests of several components can include it.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/socket.h"

namespace quillmar::apitest {

class ScriptedStream {
 public:
  struct Step {
    std::chrono::milliseconds pause;
    std::string bytes;
  };
  struct Script {
    std::string head;
    std::vector<Step> steps;
  };

  explicit ScriptedStream(std::vector<Script> scripts) {
    listener_ = testsupport::listenLoopback(4, port_);
    thread_ = std::jthread([this, scripts = std::move(scripts)] {
      for (const Script& script : scripts) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        serve(fd, script);
      }
    });
  }
  ScriptedStream(std::string head, std::vector<Step> steps)
      : ScriptedStream(std::vector<Script>{{std::move(head), std::move(steps)}}) {}
  ~ScriptedStream() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_ = {};
    ::close(listener_);
  }
  ScriptedStream(const ScriptedStream&) = delete;
  ScriptedStream& operator=(const ScriptedStream&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static void serve(int fd, const Script& script) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    ::send(fd, script.head.data(), script.head.size(), MSG_NOSIGNAL);
    for (const Step& s : script.steps) {
      std::this_thread::sleep_for(s.pause);
      ::send(fd, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// The head of a successful stream answer whose body ends when the connection does.
inline const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";

}  // namespace quillmar::apitest
