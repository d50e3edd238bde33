// The driver of a client's sendAsync exchanges (HttpClient::Core::Driver). Internal to net; its
// Asio types stay in driver.cc.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/core.h"
#include "net/http.h"
#include "net/transfer.h"

namespace quillmar::net {

class EventLoop;

// Drives the client's sendAsync exchanges on an event loop: one multi handle, and so one
// connection pool, for all of them, told by the loop which sockets are ready (libcurl's socket
// interface) instead of probing every transfer. Everything here runs on the loop's thread;
// callers only post jobs to it. The loop may be shared with other work (see Options::loop).
//
// It owns the handles of its transfers: the multi handle they all run on, and the easy handles
// of finished transfers, kept for the next ones.
class HttpClient::Core::Driver final : public HandleOwner {
 public:
  struct Job {
    base::Context ctx;
    Request request;
    size_t bodyLimit = 0;
    Replied done;
  };

  // Runs on `loop`, or on a loop of its own when that is empty.
  Driver(const Core& core, std::shared_ptr<EventLoop> loop);
  // Ends the running exchanges as cancelled and closes every connection, on the loop's thread.
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Admitted at once when handed in on the loop itself, as the tunnel does.
  void submit(Job job);

 private:
  using Clock = std::chrono::steady_clock;
  struct Transfer {
    std::unique_ptr<Response::Impl> impl;
    Replied done;
  };
  struct Watch;  // a socket libcurl asked to hear about
  struct Timer;  // the loop's timer

  Handles lend() override;
  void takeBack(CURL* easy, CURLM* multi) override;
  void opened(curl_socket_t fd) override;

  static int onSocket(CURL*, curl_socket_t fd, int what, void* self, void*);
  static int onTimer(CURLM*, long ms, void* self);
  static int onCloseSocket(void* self, curl_socket_t fd);

  void watch(curl_socket_t fd, int what);
  void arm(const std::shared_ptr<Watch>& w);
  void ready(const std::shared_ptr<Watch>& w, int kind, int event);
  static void forget(Watch& w);
  void closeSocket(curl_socket_t fd);
  void setCurlTimer(long ms);
  void wakeBy(Clock::time_point at);
  void act(curl_socket_t fd, int event);
  void settleAll();
  void admit(Job job);
  static void complete(Transfer& t, const base::Error& err);

  const Core& core_;
  std::shared_ptr<EventLoop> loop_;
  CURLM* multi_;
  // Cleared on the loop when the driver stops; posted work and waits that outlive it see that.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<Transfer> transfers_;
  std::vector<CURL*> spare_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_set<curl_socket_t> own_;  // our transfers opened them, onCloseSocket closes them
  std::unique_ptr<Timer> wake_;            // destroyed on the loop, like everything here
  Clock::time_point wakeAt_ = Clock::time_point::max();
  Clock::time_point curlDeadline_ = Clock::time_point::max();
  bool kickPending_ = false;
};

}  // namespace quillmar::net
