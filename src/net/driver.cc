#include "net/driver.h"

#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <utility>

#include "net/eventloop.h"
#include "net/url.h"

namespace quillmar::net {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Driver = HttpClient::Core::Driver;

}  // namespace

// Sockets of our own making stay registered with the loop while their connection sits idle in
// the pool, so reusing one costs no system call; they leave when libcurl closes them.
struct Driver::Watch {
  Watch(asio::io_context& io, curl_socket_t s) : fd(s), socket(io, s) {}
  curl_socket_t fd;
  asio::posix::stream_descriptor socket;
  int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
  bool gone = false;
};

// Named in driver.h without its Asio type.
struct Driver::Timer : asio::steady_timer {
  using asio::steady_timer::steady_timer;
};

Driver::Driver(const Core& core, std::shared_ptr<EventLoop> loop)
    : core_(core),
      loop_(loop ? std::move(loop) : std::make_shared<EventLoop>()),
      multi_(curl_multi_init()),
      wake_(std::make_unique<Timer>(loop_->io())) {
  // By default libcurl keeps idle connections in proportion to the transfers in the handle at
  // the moment, which closes most of them whenever a burst ends.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(kIdleSlots));
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Driver::onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Driver::onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

Driver::~Driver() {
  std::promise<void> stopped;
  asio::post(loop_->io(), [this, &stopped] {
    *alive_ = false;
    for (Transfer& t : transfers_)
      complete(t, t.impl->abort(t.impl->requestError(Failure::Canceled, base::Canceled)));
    transfers_.clear();
    wake_.reset();
    curl_multi_cleanup(multi_);  // closes the pooled connections through onCloseSocket
    for (CURL* easy : spare_) curl_easy_cleanup(easy);
    for (auto& [fd, w] : watches_) forget(*w);
    watches_.clear();
    stopped.set_value();
  });
  stopped.get_future().wait();
}

void Driver::submit(Job job) {
  asio::dispatch(loop_->io(), [this, alive = alive_, job = std::move(job)]() mutable {
    if (*alive) admit(std::move(job));
  });
}

// Every transfer runs on the one multi handle; an easy handle a finished transfer gave back
// serves the next.
HandleOwner::Handles Driver::lend() {
  if (spare_.empty()) return {curl_easy_init(), multi_};
  CURL* easy = spare_.back();
  spare_.pop_back();
  return {easy, multi_};
}

void Driver::takeBack(CURL* easy, CURLM*) {
  if (!easy) return;
  curl_easy_reset(easy);
  spare_.push_back(easy);
}

// The loop watches the socket from now on; see Watch.
void Driver::opened(curl_socket_t fd) { own_.insert(fd); }

int Driver::onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  static_cast<Driver*>(self)->watch(fd, what);
  return 0;
}

int Driver::onTimer(CURLM*, long ms, void* self) {
  static_cast<Driver*>(self)->setCurlTimer(ms);
  return 0;
}

int Driver::onCloseSocket(void* self, curl_socket_t fd) {
  static_cast<Driver*>(self)->closeSocket(fd);
  return 0;
}

void Driver::watch(curl_socket_t fd, int what) {
  auto it = watches_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == watches_.end()) return;
    it->second->wanted = 0;
    // A socket libcurl made without us (its resolver's) is closed without telling us.
    if (!own_.contains(fd)) {
      forget(*it->second);
      watches_.erase(it);
    }
    return;
  }
  if (it == watches_.end())
    it = watches_.emplace(fd, std::make_shared<Watch>(loop_->io(), fd)).first;
  it->second->wanted = what;
  arm(it->second);
}

void Driver::arm(const std::shared_ptr<Watch>& w) {
  using asio::posix::descriptor_base;
  if ((w->wanted & CURL_POLL_IN) && !w->reading) {
    w->reading = true;
    w->socket.async_wait(descriptor_base::wait_read, [this, alive = alive_, w](error_code ec) {
      w->reading = false;
      if (*alive && !ec && !w->gone) ready(w, CURL_POLL_IN, CURL_CSELECT_IN);
    });
  }
  if ((w->wanted & CURL_POLL_OUT) && !w->writing) {
    w->writing = true;
    w->socket.async_wait(descriptor_base::wait_write, [this, alive = alive_, w](error_code ec) {
      w->writing = false;
      if (*alive && !ec && !w->gone) ready(w, CURL_POLL_OUT, CURL_CSELECT_OUT);
    });
  }
}

// The loop saw the socket ready for `kind`; libcurl acts on it if it still wants to know.
void Driver::ready(const std::shared_ptr<Watch>& w, int kind, int event) {
  if (!(w->wanted & kind)) return;
  act(w->fd, event);
  if (!w->gone) arm(w);
}

// Hands the loop's descriptor back without closing the socket, which libcurl owns.
void Driver::forget(Watch& w) {
  w.gone = true;
  w.socket.release();
}

void Driver::closeSocket(curl_socket_t fd) {
  own_.erase(fd);
  auto it = watches_.find(fd);
  if (it == watches_.end()) {
    ::close(fd);
    return;
  }
  it->second->gone = true;
  error_code ignored;
  it->second->socket.close(ignored);
  watches_.erase(it);
}

// libcurl's next deadline. The loop's timer is moved only to an earlier time: a deadline that
// moved later is found when the timer fires, which saves resetting the timer for most changes.
void Driver::setCurlTimer(long ms) {
  if (ms < 0) {
    curlDeadline_ = Clock::time_point::max();
  } else if (ms == 0) {
    curlDeadline_ = Clock::time_point::max();
    // Not from inside libcurl's own call: the action runs next on the loop, once for all the
    // transfers added meanwhile.
    if (kickPending_) return;
    kickPending_ = true;
    asio::post(loop_->io(), [this, alive = alive_] {
      if (!*alive) return;
      kickPending_ = false;
      act(CURL_SOCKET_TIMEOUT, 0);
    });
  } else {
    // A millisecond more: libcurl rounds its remaining time down, and a timer that fires before
    // its deadline finds nothing due, after which libcurl would not name that deadline again.
    curlDeadline_ = Clock::now() + std::chrono::milliseconds(ms + 1);
    wakeBy(curlDeadline_);
  }
}

void Driver::wakeBy(Clock::time_point at) {
  if (at >= wakeAt_) return;
  wakeAt_ = at;
  wake_->expires_at(at);
  wake_->async_wait([this, alive = alive_](error_code ec) {
    if (ec || !*alive) return;
    wakeAt_ = Clock::time_point::max();
    if (Clock::now() >= curlDeadline_) {
      curlDeadline_ = Clock::time_point::max();
      act(CURL_SOCKET_TIMEOUT, 0);
    } else {
      settleAll();
      if (curlDeadline_ != Clock::time_point::max()) wakeBy(curlDeadline_);
    }
  });
}

void Driver::act(curl_socket_t fd, int event) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, event, &running);
  Response::Impl::markFinished(multi_);
  settleAll();
}

// Answers every transfer that has finished, failed its set-up limits or lost its context, and
// sets the wake-up for the next set-up limit of the others.
void Driver::settleAll() {
  std::vector<std::pair<Transfer, base::Error>> ended;
  auto wait = std::chrono::milliseconds::max();
  size_t running = 0;  // the transfers still running are moved to the front, in order
  for (Transfer& t : transfers_) {
    Response::Impl& impl = *t.impl;
    base::Error err;
    if (impl.finished) {
      err = impl.settle();
    } else if (impl.ctx.done()) {
      err = impl.abort(impl.contextEnded());
    } else if (base::Error late = impl.checkSetupLimits(wait)) {
      err = impl.abort(late);
    } else {
      if (&t != &transfers_[running]) transfers_[running] = std::move(t);
      ++running;
      continue;
    }
    ended.emplace_back(std::move(t), std::move(err));
  }
  transfers_.resize(running);
  if (wait != std::chrono::milliseconds::max()) wakeBy(Clock::now() + wait);
  // Answered after the list is settled: a done callback may hand in the next job.
  for (auto& [t, err] : ended) complete(t, err);
}

void Driver::admit(Job job) {
  auto origin = parseOrigin(job.request.url);
  if (!origin) {
    job.done(base::fail(makeRequestError({job.request.method, job.request.url, Failure::Protocol},
                                         base::Error::New("invalid URL"))));
    return;
  }
  // The core outlives every transfer (its destructor stops this driver first), so the
  // transfer refers to it without owning it.
  std::shared_ptr<const Core> core(std::shared_ptr<const Core>(), &core_);
  auto impl = std::make_unique<Response::Impl>(core, *this, job.ctx, std::move(job.request),
                                               std::move(*origin));
  impl->collectLimit = job.bodyLimit + 1;
  Transfer t{std::move(impl), std::move(job.done)};
  if (base::Error err = t.impl->configure(Clock::now())) {
    complete(t, err);
    return;
  }
  curl_easy_setopt(t.impl->easy, CURLOPT_CLOSESOCKETFUNCTION, &Driver::onCloseSocket);
  curl_easy_setopt(t.impl->easy, CURLOPT_CLOSESOCKETDATA, this);
  t.impl->attach();
  t.impl->wake = t.impl->ctx.onDone([this, alive = alive_] {
    asio::post(loop_->io(), [this, alive] {
      if (*alive) settleAll();
    });
  });
  transfers_.push_back(std::move(t));
}

void Driver::complete(Transfer& t, const base::Error& err) {
  Response::Impl& impl = *t.impl;
  base::Result<Reply> reply =
      err ? base::Result<Reply>(base::fail(err))
          : Reply{impl.status, std::move(impl.headers), std::move(impl.buffer)};
  t.impl.reset();
  t.done(std::move(reply));
}

}  // namespace quillmar::net
