#include "net/eventloop.h"

namespace quillmar::net {

EventLoop::EventLoop() : thread_([this] { io_.run(); }) {}

EventLoop::~EventLoop() {
  work_.reset();
  thread_.join();
}

}  // namespace quillmar::net
