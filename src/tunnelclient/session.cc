#include "tunnelclient/session.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "json/json.h"
#include "net/url.h"
#include "reasons/reasons.h"
#include "settings/settings.h"
#include "tunnelclient/rejected.h"
#include "tunnelclient/websocket.h"

namespace quillmar::tunnelclient {

const base::Error errServerRestart = base::Error::New("tunnel: server restart");
const base::Error errPingUnanswered = base::Error::New("service stopped answering pings");

namespace {

using namespace std::chrono_literals;

constexpr int kDeliverySlots = 32;
constexpr int kCloseNormal = 1000;
constexpr int kClosePolicy = 1008;
constexpr int kCloseGoingAway = 1001;
constexpr std::string_view kRestartReason = "server.restart";

// Seconds from the service, bounded so that a absurd value cannot overflow a Duration.
base::Duration serviceSeconds(int64_t seconds) {
  constexpr int64_t kMaxSeconds = 365LL * 24 * 3600;
  return std::chrono::seconds(std::min(seconds, kMaxSeconds));
}

base::Duration pingInterval(const Options& options, const wire::Frame& welcome) {
  if (options.PingEvery > 0s) return options.PingEvery;
  if (welcome.PingSec > 0) return serviceSeconds(welcome.PingSec);
  return settings::get().TunnelPing;
}

// The limit of one delivery: the service's wait minus a margin, so the answer reaches the service
// before it gives up on it; half the wait when the margin would eat all of it.
base::Duration deliveryLimit(const Options& options, const wire::Frame& welcome) {
  if (options.TargetTimeout > 0s) return options.TargetTimeout;
  base::Duration wait = welcome.DeliverTimeoutSec > 0 ? serviceSeconds(welcome.DeliverTimeoutSec)
                                                      : base::Duration(30s);
  base::Duration limit = wait - settings::get().TunnelTimeoutMargin;
  return limit > 0s ? limit : wait / 2;
}

base::Error connectFailure(const base::Error& err) {
  if (const auto* refused = base::as<UpgradeRefused>(err)) {
    if (refused->Status == 401 || refused->Status == 403) {
      return makeRejected(reasonFromBody(refused->Body, "auth.invalid_token"), false);
    }
  }
  return base::Errorf("connect: {}", err);
}

// Up to 32 deliveries at once. A delivery holds its slot until its answer has been sent, and no
// thread waits for that: the send's completion frees the slot. A request offered while every
// slot is taken waits in the pool; the next freed slot goes to it and `resume` is called, so the
// frame reader reads no further frame until then.
class DeliveryPool {
 public:
  // Starts one delivery; `finished` is called once its answer is sent or lost, from any thread,
  // possibly before start returns.
  using Start = std::function<void(wire::Frame request, std::function<void()> finished)>;

  DeliveryPool(Start start, std::function<void()> resume)
      : start_(std::move(start)), resume_(std::move(resume)) {}
  ~DeliveryPool() { close(); }
  DeliveryPool(const DeliveryPool&) = delete;
  DeliveryPool& operator=(const DeliveryPool&) = delete;

  // True when a slot took the request; false when it waits for the next free slot.
  bool offer(wire::Frame request) {
    {
      std::lock_guard lock(mu_);
      if (busy_ >= kDeliverySlots) {
        waiting_ = std::move(request);
        return false;
      }
      ++busy_;
    }
    start(std::move(request));
    return true;
  }

  // Drops a waiting request, then waits until every slot is free. The caller first ends the
  // context of the running deliveries and their sends.
  void close() {
    std::unique_lock lock(mu_);
    closing_ = true;
    waiting_.reset();
    slotFreed_.wait(lock, [&] { return busy_ == 0; });
  }

 private:
  void start(wire::Frame request) {
    start_(std::move(request), [this] { release(); });
  }

  void release() {
    std::optional<wire::Frame> next;
    {
      std::lock_guard lock(mu_);
      if (waiting_ && !closing_) {
        // The freed slot goes straight to the request that was waiting for it.
        next = std::move(waiting_);
        waiting_.reset();
      } else {
        --busy_;
        if (closing_) slotFreed_.notify_all();
      }
    }
    if (!next) return;
    start(std::move(*next));
    resume_();
  }

  Start start_;
  std::function<void()> resume_;
  std::mutex mu_;
  std::condition_variable slotFreed_;  // only close() waits on it
  int busy_ = 0;
  bool closing_ = false;
  std::optional<wire::Frame> waiting_;
};

// One delivery: the line and the callback come before the answer is sent, so they happen even
// when the session is already gone.
void deliver(const base::Context& serving, const Output& out, conn& c, const Deliverer& target,
             const Options& options, wire::Frame request, std::function<void()> finished) {
  auto at = std::chrono::system_clock::now();
  auto start = base::Clock::now();
  // Shared with the answer's handler, which needs it again, instead of copying it whole.
  auto delivered = std::make_shared<const wire::Frame>(std::move(request));
  target.forward(serving, options, *delivered,
                 [=, &serving, &out, &c, &target, &options,
                  finished = std::move(finished)](wire::Frame answer) {
                   base::Duration took = base::Clock::now() - start;
                   target.log(out, took, *delivered, answer);
                   if (options.Events.Delivered)
                     options.Events.Delivered(makeDelivery(at, took, *delivered, answer));
                   // An answer that cannot be sent is lost with its session.
                   c.send(serving, answer, [finished](const base::Error&) { finished(); });
                 });
}

// Reads frames on the connection's own thread, one after another, and acts on each there:
// requests go to the delivery pool, and reading pauses while the pool holds one back. No thread
// waits for a frame, so a delivery costs no hand-off between a reader and the connection.
class FrameLoop {
 public:
  FrameLoop(const base::Context& serving, conn& c, std::function<void()> onRestart)
      : serving_(serving), c_(c), onRestart_(std::move(onRestart)) {}

  // Reads until the session ends and gives the reason; returns with no read in progress.
  base::Error run(DeliveryPool& pool) {
    pool_ = &pool;
    {
      std::lock_guard lock(mu_);
      reading_ = true;
    }
    readNext();
    base::Registration wake = serving_.onDone([this] {
      std::lock_guard lock(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !reading_ && (end_ || serving_.done()); });
    stopped_ = true;
    return end_ ? *end_ : serving_.err();
  }

  // A slot took the request that paused reading (called where that slot was freed).
  void resume() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      if (reading_) {
        // The frame's own handling has not finished yet; it reads on when it does.
        resumed_ = true;
        return;
      }
      reading_ = true;
    }
    readNext();
  }

 private:
  void readNext() {
    c_.ws->readAsync(serving_,
                     [this](base::Result<std::string> message) { received(std::move(message)); });
  }

  // On the connection's thread, once per frame. reading_ stays set until it is clear that no
  // further read follows, so run() cannot return under a running handler.
  void received(base::Result<std::string> message) {
    std::optional<base::Error> end;
    bool more = false;
    base::Result<wire::Frame> frame = frameOf(std::move(message));
    if (!frame) {
      end = closedByServer(frame.error());
    } else {
      end = act(*frame, more);
    }
    {
      std::lock_guard lock(mu_);
      if (!end && resumed_) more = true;
      resumed_ = false;
      if (!more || serving_.done()) {
        reading_ = false;
        if (end && !end_) end_ = std::move(end);
        changed_.notify_all();
        return;
      }
    }
    readNext();
  }

  // What one frame means: the end of the session, or nothing; `more` tells whether to read on.
  std::optional<base::Error> act(wire::Frame& frame, bool& more) {
    if (frame.Type == "request") {
      more = pool_->offer(std::move(frame));
      return std::nullopt;
    }
    more = true;
    if (frame.Type == "bye") {
      if (frame.Reason != kRestartReason) {
        more = false;
        return makeRejected(frame.Reason.empty() ? "server.bye" : frame.Reason, false);
      }
      if (onRestart_) onRestart_();
    } else if (frame.Type == "error" && frame.DeliveryID.empty() && !frame.Reason.empty()) {
      more = false;
      return makeRejected(frame.Reason, true);
    }
    return std::nullopt;
  }

  const base::Context& serving_;
  conn& c_;
  std::function<void()> onRestart_;
  DeliveryPool* pool_ = nullptr;
  std::mutex mu_;
  std::condition_variable changed_;
  bool reading_ = false;  // a read is pending or its frame is being handled
  bool resumed_ = false;
  bool stopped_ = false;
  std::optional<base::Error> end_;
};

// Deliveries in flight on one connection and since when none has been.
class Activity {
 public:
  void begin() {
    std::lock_guard lock(mu_);
    ++inFlight_;
  }
  void end() {
    std::lock_guard lock(mu_);
    if (--inFlight_ == 0) idleSince_ = base::Clock::now();
  }
  // Counts as idle only from now on.
  void restart() {
    std::lock_guard lock(mu_);
    idleSince_ = base::Clock::now();
  }
  // How much longer until the connection has been idle for `limit`; zero or less once it has.
  base::Duration idleLeft(base::Duration limit) const {
    std::lock_guard lock(mu_);
    if (inFlight_ > 0) return limit;
    return idleSince_ + limit - base::Clock::now();
  }

 private:
  mutable std::mutex mu_;
  int inFlight_ = 0;
  base::Clock::time_point idleSince_ = base::Clock::now();
};

// What the run loop, the serving task and the keep-alive task share about one session.
struct Session {
  Session(const base::Context& run, std::shared_ptr<conn> connection)
      : c(std::move(connection)),
        shutdownClose(closeWhenStopped(run, c)),
        ctx(base::WithCancel(run)) {}

  // The proper close when the run ends. Registered before the session context exists, so it runs
  // before that context's cancellation aborts the socket under the pending read.
  static base::Registration closeWhenStopped(const base::Context& run,
                                             const std::shared_ptr<conn>& c) {
    return run.onDone([c] { c->ws->startClose(kCloseNormal, "client shutdown"); });
  }

  // Ends the session's tasks and the connection. When the tunnel is being stopped the close
  // frame 1000 "client shutdown" has already left (see shutdownClose); otherwise the connection
  // is dropped without a closing handshake.
  void teardown() {
    ctx.cancel();
    c->ws->drop();
  }

  void fireRestart() {
    {
      std::lock_guard lock(mu);
      restarted = true;
    }
    cv.notify_all();
  }

  void finish(base::Error err) {
    {
      std::lock_guard lock(mu);
      result = std::move(err);
    }
    *finished = true;
    cv.notify_all();
  }

  // After a restart notice the service should close the old connection once it has answered
  // what was sent there. A service that never does (a lost close on a half-open connection, a
  // fault) must not keep it forever: it ends once idle for the delivery limit, by when the
  // service has given up on anything sent to it.
  void endWhenIdle(base::Duration limit) {
    activity.restart();
    for (;;) {
      base::Duration left = activity.idleLeft(limit);
      if (left <= base::Duration(0)) {
        teardown();
        return;
      }
      if (ctx.waitFor(left)) return;
    }
  }

  // The serving loop's end as the user should read it: after a missed pong the connection was
  // dropped here, and the read that failed with it only says it was cancelled.
  base::Error ended(base::Error err) const {
    if (pingMissed.load()) return base::Errorf("read frame: {}", errPingUnanswered);
    return err;
  }

  std::shared_ptr<conn> c;
  base::Registration shutdownClose;
  base::Context ctx;
  Activity activity;
  std::atomic<bool> pingMissed{false};
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu;
  std::condition_variable cv;
  bool restarted = false;
  std::optional<base::Error> result;
};

}  // namespace

SessionEnd connectAndServe(const base::Context& runCtx, const Output& out, std::string_view wsBase,
                           const Deliverer& target, const Options& options) {
  base::Result<std::unique_ptr<conn>> dialed = dial(runCtx, wsBase, options.Token, target.loop);
  if (!dialed) return {false, connectFailure(dialed.error()), {}};
  auto s = std::make_shared<Session>(runCtx, std::shared_ptr<conn>(std::move(*dialed)));

  base::Result<wire::Frame> welcome = open(s->ctx, *s->c, options);
  if (!welcome) {
    s->teardown();
    return {false, welcome.error(), {}};
  }

  std::jthread pinger([s, interval = pingInterval(options, *welcome)] {
    keepAlive(
        s->ctx, interval, settings::get().TunnelPingTimeout,
        [s](const base::Context& ctx) { return s->c->ws->ping(ctx); },
        [s] {
          s->pingMissed = true;
          s->c->ws->drop();
        });
  });
  out(reasons::Format("msg.tunnel.open", net::redactedURL(options.Endpoint),
                      net::redactedURL(options.Target)) +
      "\n");
  if (options.Events.Connected) options.Events.Connected();

  Options sessionOptions = options;
  sessionOptions.TargetTimeout = deliveryLimit(options, *welcome);
  Deliverer tracked = target;
  tracked.forward = [s, forward = target.forward](const base::Context& ctx, const Options& o,
                                                  const wire::Frame& request, Answered answered) {
    s->activity.begin();
    forward(ctx, o, request, [s, answered = std::move(answered)](wire::Frame answer) {
      answered(std::move(answer));
      s->activity.end();
    });
  };
  std::jthread serving([s, out, tracked, sessionOptions, pinger = std::move(pinger)]() mutable {
    base::Error err = serve(
        s->ctx, out, *s->c, tracked, [s] { s->fireRestart(); }, sessionOptions);
    s->teardown();
    pinger.join();
    s->finish(s->ended(std::move(err)));
  });

  std::unique_lock lock(s->mu);
  s->cv.wait(lock, [&] { return s->restarted || s->result.has_value(); });
  if (s->restarted) {
    // The old connection goes on serving what still arrives on it (draining).
    std::jthread idleEnd([s, limit = sessionOptions.TargetTimeout] { s->endWhenIdle(limit); });
    return {true, errServerRestart, Drain{s->finished, std::move(serving), std::move(idleEnd)}};
  }
  base::Error err = *s->result;
  lock.unlock();
  serving.join();
  return {true, err, {}};
}

void keepAlive(const base::Context& ctx, base::Duration interval, base::Duration limit,
               const std::function<base::Error(const base::Context&)>& ping,
               const std::function<void()>& onFailure) {
  if (interval <= 0s) interval = settings::get().TunnelPing;
  if (limit <= 0s) limit = settings::get().TunnelPingTimeout;
  base::Clock::time_point next = base::Clock::now() + interval;
  for (;;) {
    base::Clock::time_point now = base::Clock::now();
    if (next > now && ctx.waitFor(next - now)) return;
    if (ctx.done()) return;
    // Like a ticker, a tick missed while a ping was running is dropped, not made up.
    next += interval;
    if (next <= base::Clock::now()) next = base::Clock::now() + interval;
    base::Context pingCtx = base::WithTimeout(ctx, limit);
    if (ping(pingCtx)) {
      if (onFailure) onFailure();
      return;
    }
  }
}

base::Error serve(const base::Context& ctx, const Output& out, conn& c, const Deliverer& target,
                  const std::function<void()>& onRestart, const Options& options) {
  base::Context serving = base::WithCancel(ctx);
  FrameLoop frames(serving, c, onRestart);
  DeliveryPool pool(
      [&](wire::Frame request, std::function<void()> finished) {
        deliver(serving, out, c, target, options, std::move(request), std::move(finished));
      },
      [&] { frames.resume(); });
  base::Error end = frames.run(pool);
  // Running target requests are aborted (they report target.cancelled) and waited for.
  serving.cancel();
  pool.close();
  return end;
}

base::Error closedByServer(const base::Error& err) {
  const auto* closed = base::as<CloseReceived>(err);
  if (!closed) return err;
  if (closed->Code == kClosePolicy && !closed->Reason.empty())
    return makeRejected(closed->Reason, true);
  if (closed->Code == kCloseGoingAway && closed->Reason == kRestartReason) return errServerRestart;
  return err;
}

std::string reasonFromBody(std::string_view body, std::string fallback) {
  if (body.empty()) return fallback;
  body = body.substr(0, static_cast<size_t>(settings::get().MaxErrorBytes));
  base::Result<json::Value> value = json::parse(body);
  if (!value) return fallback;
  const json::Value* reason = value->find("reason");
  const std::string* text = reason ? reason->asString() : nullptr;
  if (!text || text->empty()) return fallback;
  return *text;
}

}  // namespace quillmar::tunnelclient
