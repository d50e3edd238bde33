/*
 * Settles which of several threads ends a wait, and hands over its one answer. finish() is reached
 * from start(), from the stream's callback or from WaitTimer's thread, and next() may come before
 * or after it. Whichever side is first leaves its part under mu_, the callback in waiting_ or the
 * text in body_, and the other completes the exchange. A wait must be owned by a shared_ptr before
 * start(), since listen() relies on weak_from_this().
 */
#include "sandbox/mcpwait.h"

namespace quillmar::sandbox {

MCPWait::MCPWait(std::shared_ptr<ChunkSource> stream, Arrived arrived, Answer answer)
    : arrived_(std::move(arrived)), answer_(std::move(answer)), stream_(std::move(stream)) {}

void MCPWait::start() {
  listen();
  if (arrived_()) finish(false);
}

void MCPWait::next(Give give) {
  std::optional<std::string> piece;
  {
    std::lock_guard lock(mu_);
    if (given_) {
      piece = std::nullopt;
    } else if (body_) {
      piece = std::move(*body_);
      given_ = true;
    } else {
      waiting_ = std::move(give);
      return;
    }
  }
  // Called without the lock: the receiver may ask for the next piece at once, and next() locks mu_
  // again.
  give(std::move(piece));
}

void MCPWait::finish(bool timedOut) {
  std::string body = answer_(timedOut);
  Give waiting;
  std::shared_ptr<ChunkSource> stream;
  {
    std::lock_guard lock(mu_);
    if (body_ || given_) return;
    if (waiting_) {
      waiting = std::move(waiting_);
      waiting_ = nullptr;
      given_ = true;
    } else {
      body_ = std::move(body);
    }
    stream = std::move(stream_);
  }
  if (waiting) waiting(std::move(body));
}

void MCPWait::listen() {
  std::shared_ptr<ChunkSource> stream;
  {
    std::lock_guard lock(mu_);
    stream = stream_;
  }
  if (!stream) return;
  // Weak, because the wait owns the stream and the stream holds this callback; a shared pointer
  // would keep both alive in a circle.
  std::weak_ptr<MCPWait> self = weak_from_this();
  stream->next([self](std::optional<std::string> piece) {
    auto wait = self.lock();
    if (!wait) return;
    if (!piece) return wait->finish(true);  // the stream ended: nothing more will come
    if (wait->arrived_()) return wait->finish(false);
    wait->listen();
  });
}

WaitTimer::WaitTimer() : thread_([this](std::stop_token stop) { loop(stop); }) {}

void WaitTimer::expireAt(std::chrono::steady_clock::time_point at, std::weak_ptr<MCPWait> wait) {
  std::lock_guard lock(mu_);
  deadlines_.emplace(at, std::move(wait));
  changed_.notify_all();
}

void WaitTimer::loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (deadlines_.empty()) {
      changed_.wait(lock, stop, [&] { return !deadlines_.empty(); });
      continue;
    }
    auto first = deadlines_.begin();
    if (std::chrono::steady_clock::now() < first->first) {
      // Wakes early when a sooner deadline is added and becomes the first.
      changed_.wait_until(lock, stop, first->first, [&] { return deadlines_.begin() != first; });
      continue;
    }
    std::weak_ptr<MCPWait> due = std::move(first->second);
    deadlines_.erase(first);
    lock.unlock();
    if (auto wait = due.lock()) wait->finish(true);
    lock.lock();
  }
}

}  // namespace quillmar::sandbox
