/*
 * A work guard keeps the loop's single thread inside run() even while nothing is queued.
 */
#include "net/eventloop.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace quillmar::net {

struct EventLoop::Impl {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  // Declared last, because the thread uses `io` as soon as it starts.
  std::thread thread{[this] { io.run(); }};
};

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {}

EventLoop::~EventLoop() {
  // Without this, run() would not return and join() would wait for ever.
  impl_->work.reset();
  impl_->thread.join();
}

boost::asio::io_context& EventLoop::io() { return impl_->io; }

}  // namespace quillmar::net
