// One thread running one event loop. What shares a loop is woken together and never hands work
// to another thread: the tunnel runs its connection and its target transfers on one, so a
// delivery stays on a single thread from the request frame to the answer frame.
//
// Asio stays out of this header: most code only passes a loop along, and the few files that
// run work on it include <boost/asio/io_context.hpp> themselves.
#pragma once

#include <memory>

namespace boost::asio {
class io_context;
}

namespace quillmar::net {

class EventLoop {
 public:
  EventLoop();
  // Runs what is still queued and joins the thread. Never on the loop's own thread: whatever
  // owns a loop lets go of it from elsewhere.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& io();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmar::net
