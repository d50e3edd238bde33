#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmar::base {

const Error Canceled = Error::New("context canceled");
const Error DeadlineExceeded = Error::New("context deadline exceeded");

namespace detail {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Held while callbacks run, so that unregistering waits for a running callback. Recursive
  // because a callback may itself drop registrations of the same context.
  std::recursive_mutex callbackMu;
  Registration parentLink;  // keeps this node registered with its parent
  uint64_t timerId = 0;

  ~ContextState();
  void finish(const Error& why);
};

namespace {

// One thread for every deadline of the process.
class Timer {
 public:
  static Timer& instance() {
    static Timer* t = new Timer();  // never destroyed: the thread lives as long as the process
    return *t;
  }
  uint64_t schedule(Clock::time_point when, std::weak_ptr<ContextState> state) {
    std::lock_guard lock(mu_);
    uint64_t id = nextId_++;
    entries_.emplace(std::make_pair(when, id), std::move(state));
    // Only a deadline before the thread's planned wake-up needs it sooner. Comparing with the
    // plan rather than with the earliest entry matters when short scopes come and go: each one
    // is the earliest while it lives, but after the first the plan is already early enough.
    if (when < wakeAt_) {
      wakeAt_ = when;
      cv_.notify_one();
    }
    return id;
  }
  void unschedule(Clock::time_point when, uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(std::make_pair(when, id));
  }

 private:
  Timer() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        wakeAt_ = Clock::time_point::max();
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (Clock::time_point when = first->first.first; Clock::now() < when) {
        // A copy: while this waits, unschedule() may erase the entry the key lives in, and the
        // plan stays; the thread then wakes once for nothing and plans again.
        wakeAt_ = when;
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<ContextState> weak = std::move(first->second);
      entries_.erase(first);
      lock.unlock();
      if (auto s = weak.lock()) s->finish(DeadlineExceeded);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t nextId_ = 1;
  std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<ContextState>> entries_;
  // When the thread is next due to look, as it planned before going to sleep; in the past
  // while it is awake, so that nobody wakes it then.
  Clock::time_point wakeAt_;
};

}  // namespace

// A scope dropped before its deadline leaves the timer at once: a waiting entry would keep this
// state's memory alive until the deadline, which adds up under many short-lived scopes.
ContextState::~ContextState() {
  if (timerId != 0) Timer::instance().unschedule(deadline.value_or(Clock::time_point()), timerId);
}

void ContextState::finish(const Error& why) {
  std::map<uint64_t, std::function<void()>> toRun;
  uint64_t timer;
  Clock::time_point when;
  {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    err = why;
    toRun.swap(callbacks);
    timer = timerId;
    when = deadline.value_or(Clock::time_point());
  }
  cv.notify_all();
  if (timer != 0) Timer::instance().unschedule(when, timer);
  {
    std::lock_guard running(callbackMu);
    for (auto& [id, f] : toRun) f();
  }
  parentLink.reset();
}

}  // namespace detail

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Registration::reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    bool removed;
    {
      std::lock_guard lock(s->mu);
      removed = s->callbacks.erase(id_) > 0;
    }
    // Not removed means the callback was taken for running: wait until it has run.
    if (!removed) std::lock_guard running(s->callbackMu);
  }
  state_.reset();
  id_ = 0;
}

Context Context::Background() {
  static const Context root(std::make_shared<detail::ContextState>());
  return root;
}

bool Context::done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

Error Context::err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::optional<Duration> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left < Duration::zero() ? Duration::zero() : std::chrono::duration_cast<Duration>(left);
}

bool Context::waitFor(Duration d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->done; });
}

void Context::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

Registration Context::onDone(std::function<void()> f) const {
  uint64_t id;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(f));
      return Registration(state_, id);
    }
  }
  f();
  return Registration();
}

void Context::cancel() const { state_->finish(Canceled); }

Context WithCancel(const Context& parent) {
  auto child = std::make_shared<detail::ContextState>();
  child->deadline = parent.deadline();
  std::weak_ptr<detail::ContextState> weak = child;
  std::weak_ptr<detail::ContextState> weakParent = parent.state_;
  child->parentLink = parent.onDone([weak, weakParent] {
    auto c = weak.lock();
    auto p = weakParent.lock();
    if (!c || !p) return;
    Error why;
    {
      std::lock_guard lock(p->mu);
      why = p->err;
    }
    c->finish(why);
  });
  return Context(child);
}

Context WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto parentDeadline = parent.deadline();
  if (parentDeadline && *parentDeadline <= deadline) return WithCancel(parent);
  Context c = WithCancel(parent);
  {
    std::lock_guard lock(c.state_->mu);
    if (c.state_->done) return c;
    c.state_->deadline = deadline;
  }
  if (Clock::now() >= deadline) {
    c.state_->finish(DeadlineExceeded);
    return c;
  }
  // Registered under no lock of the state: the timer may fire at once and call finish().
  uint64_t id = detail::Timer::instance().schedule(deadline, c.state_);
  {
    std::lock_guard lock(c.state_->mu);
    c.state_->timerId = id;
    if (!c.state_->done) return c;
  }
  detail::Timer::instance().unschedule(deadline, id);
  return c;
}

Context WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Error sleepFor(const Context& ctx, Duration d) {
  if (ctx.waitFor(d)) return ctx.err();
  return Error();
}

}  // namespace quillmar::base
