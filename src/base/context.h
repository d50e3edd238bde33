// Cancellation scopes. A Context is a cheap handle to a node in a tree of cancellable scopes;
// cancelling a node cancels its whole subtree. Deadlines are enforced by one process-wide timer
// thread, so a blocked wait or transfer wakes when its deadline passes, not when polled.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace quillmar::base {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// The errors a context ends with.
extern const Error Canceled;          // "context canceled"
extern const Error DeadlineExceeded;  // "context deadline exceeded"

namespace detail {
struct ContextState;
}

// Unregisters an onDone callback when destroyed. If the callback is running on another thread
// at that moment, the destructor waits for it to finish, so the callback never outlives what it
// refers to.
class Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<detail::ContextState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  Registration(Registration&& o) noexcept
      : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { reset(); }
  void reset();

 private:
  std::weak_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root that is never cancelled.
  static Context Background();

  bool done() const;
  // Empty while the context runs; Canceled or DeadlineExceeded once it is done.
  Error err() const;
  std::optional<Clock::time_point> deadline() const;
  // Time left until the deadline, if any (never negative).
  std::optional<Duration> remaining() const;

  // Waits until the context is done or `d` has passed; true when the context is done.
  bool waitFor(Duration d) const;
  void wait() const;

  // Runs `f` once when the context is cancelled (at once, on this thread, if it already is).
  // `f` runs on the cancelling thread and must not block.
  [[nodiscard]] Registration onDone(std::function<void()> f) const;

  // Cancels this scope and its subtree with Canceled (no-op if already done).
  void cancel() const;

 private:
  friend Context WithCancel(const Context&);
  friend Context WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// A child scope, cancelled with its parent or through its own cancel().
Context WithCancel(const Context& parent);
// A child scope that also ends with DeadlineExceeded at `deadline` (or the parent's, if earlier).
Context WithDeadline(const Context& parent, Clock::time_point deadline);
Context WithTimeout(const Context& parent, Duration timeout);

// Waits for `d` or until `ctx` ends; returns ctx.err() if it ended first.
Error sleepFor(const Context& ctx, Duration d);

}  // namespace quillmar::base
