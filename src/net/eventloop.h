// One thread running one event loop. What shares a loop is woken together and never hands work
// to another thread: the tunnel runs its connection and its target transfers on one, so a
// delivery stays on a single thread from the request frame to the answer frame.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

namespace quillmar::net {

class EventLoop {
 public:
  EventLoop();
  // Runs what is still queued and joins the thread. Never on the loop's own thread: whatever
  // owns a loop lets go of it from elsewhere.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

}  // namespace quillmar::net
