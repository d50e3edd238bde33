// What the request-history tests (tail, replay) share: the sandbox with one endpoint and a
// client home signed in to it, webhooks sent with curl, and local targets to forward or replay
// to (nginx, and a small recording server that can also leave requests unanswered).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "account_sandbox.h"
#include "support/process.h"
#include "support/socket.h"

extern char** environ;

namespace quillmar::testsupport {

inline const Millis kLimit{20000};

// The value of a string member in JSON text.
inline std::string stringMember(const std::string& json, const std::string& name) {
  std::string key = "\"" + name + "\":\"";
  size_t at = json.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return json.substr(at, json.find('"', at) - at);
}

// The sandbox, one endpoint of its account and a client home whose configuration points there.
class HistorySandbox {
 public:
  explicit HistorySandbox(std::vector<std::string> sandboxArgs = {})
      : sandbox_(std::move(sandboxArgs)) {
    writeFile(home_.configFile(), "{\"server\":\"" + sandbox_.origin() + "\",\"token\":\"" +
                                      std::string(AccountSandbox::kToken) + "\"}");
    token_ = stringMember(sandbox_.post("/api/v1/endpoints", "{}", true), "token");
    EXPECT_FALSE(token_.empty());
  }

  const std::string& origin() const { return sandbox_.origin(); }
  const std::string& token() const { return token_; }
  const AccountSandbox& sandbox() const { return sandbox_; }

  Env env(Env extra = {}) const {
    Env e = home_.env();
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }

  // Sends a webhook to the endpoint: `pathAndQuery` after "/t/<token>", a POST with `body`.
  void send(const std::string& pathAndQuery, const std::string& body,
            std::vector<std::string> headers = {}) const {
    std::vector<std::string> args = {"-sS", "-o", "/dev/null", "-X", "POST", "--data-binary", body};
    for (const auto& h : headers) {
      args.push_back("-H");
      args.push_back(h);
    }
    args.push_back(origin() + "/t/" + token_ + pathAndQuery);
    RunResult r = run("/usr/bin/curl", args, {.env = home_.env(), .timeout = kLimit});
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }

  // An authenticated API call with curl; the answer body.
  std::string api(const std::string& method, const std::string& path) const {
    RunResult r =
        run("/usr/bin/curl",
            {"-sS", "-X", method, "-H",
             "Authorization: Bearer " + std::string(AccountSandbox::kToken), origin() + path},
            {.env = home_.env(), .timeout = kLimit});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }

  // Waits until `n` event streams of the endpoint are open at the sandbox.
  bool waitForStreams(int n = 1) const {
    for (int i = 0; i < 500; ++i) {
      RunResult r = run("/usr/bin/curl", {"-sS", origin() + "/_sandbox/streams?endpoint=" + token_},
                        {.env = home_.env(), .timeout = kLimit});
      if (r.out == "{\"open\":" + std::to_string(n) + "}") return true;
      std::this_thread::sleep_for(Millis(20));
    }
    return false;
  }

  // Runs quillmar to its end.
  RunResult quillmar(std::vector<std::string> args, Env extra = {}) const {
    return run(testpaths::kQuillmarExe, args, {.env = env(std::move(extra)), .timeout = kLimit});
  }
  // Starts quillmar and leaves it running.
  std::unique_ptr<Process> start(std::vector<std::string> args, Env extra = {}) const {
    return std::make_unique<Process>(testpaths::kQuillmarExe, args,
                                     Options{.env = env(std::move(extra)), .timeout = kLimit});
  }

 private:
  AccountSandbox sandbox_;
  TempHome home_;
  std::string token_;
};

// nginx on loopback answering every request with what it saw.
class EchoNginx {
 public:
  EchoNginx() {
    prefix_ = std::filesystem::temp_directory_path() /
              ("qm-history-nginx-" + std::to_string(getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(prefix_ / "tmp");
    port_ = freePort();
    std::string p = prefix_.string();
    std::ofstream(prefix_ / "nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " << p
        << "/error.log;\n"
        << "pid " << p << "/nginx.pid;\nevents { worker_connections 256; }\nhttp {\n"
        << "  access_log off;\n  default_type text/plain;\n"
        << "  client_body_temp_path " << p << "/tmp/body;\n  proxy_temp_path " << p
        << "/tmp/proxy;\n"
        << "  fastcgi_temp_path " << p << "/tmp/fastcgi;\n  uwsgi_temp_path " << p
        << "/tmp/uwsgi;\n"
        << "  scgi_temp_path " << p << "/tmp/scgi;\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
        << "    location / { return 200 \"$request_method $request_uri host=$http_host "
           "mode=[$http_x_mode] sig=$http_x_signature\"; }\n  }\n}\n";
    std::string conf = p + "/nginx.conf", errorLog = p + "/error.log";
    const char* argv[] = {"nginx",      "-p", p.c_str(),        "-c",
                          conf.c_str(), "-e", errorLog.c_str(), nullptr};
    if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = 0;
    for (int i = 0; i < 250 && pid_ && !portAccepts(port_); ++i)
      std::this_thread::sleep_for(Millis(20));
  }
  ~EchoNginx() {
    if (pid_) {
      ::kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
    std::filesystem::remove_all(prefix_);
  }
  bool running() const { return pid_ && portAccepts(port_); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path prefix_;
  int port_ = 0;
  pid_t pid_ = 0;
};

// A target that records each request head and answers it: "200 OK" with "ok" unless a
// responder gives the whole answer for the head, or never when `answer` is false.
class RecordingTarget {
 public:
  using Responder = std::function<std::string(const std::string& head)>;

  explicit RecordingTarget(bool answer = true) : answer_(answer) { start(); }
  explicit RecordingTarget(Responder respond) : respond_(std::move(respond)) { start(); }
  ~RecordingTarget() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    for (int fd : open_) ::close(fd);
    ::close(listener_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void start() {
    listener_ = listenLoopback(16, port_);
    thread_ = std::thread([this] { serve(); });
  }
  void serve() {
    while (!stop_) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      open_.push_back(fd);
      std::string data;
      char buf[4096];
      while (data.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
      std::string head = data.substr(0, data.find("\r\n\r\n"));
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      if (!answer_) continue;
      std::string reply =
          respond_ ? respond_(head)
                   : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
    }
  }

  bool answer_ = true;
  Responder respond_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> open_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

// Lines of `text` (without their line feeds).
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace quillmar::testsupport
