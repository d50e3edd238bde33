#include "tunnelclient/session.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "json/json.h"
#include "reasons/reasons.h"
#include "settings/settings.h"
#include "tunnelclient/rejected.h"
#include "tunnelclient/websocket.h"

namespace quillmar::tunnelclient {

const base::Error errServerRestart = base::Error::New("tunnel: server restart");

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

// Up to 32 delivery tasks. submit waits for a free slot, so the serving loop reads no further
// frame while all of them are busy; workers are started as needed and reused.
class DeliveryPool {
 public:
  explicit DeliveryPool(std::function<void(const wire::Frame&)> work) : work_(std::move(work)) {}
  ~DeliveryPool() { close(); }
  DeliveryPool(const DeliveryPool&) = delete;
  DeliveryPool& operator=(const DeliveryPool&) = delete;

  // False when ctx ended while every slot was taken.
  bool submit(const base::Context& ctx, wire::Frame request) {
    base::Registration wake = ctx.onDone([this] {
      std::lock_guard lock(mu_);
      slotFreed_.notify_all();
    });
    std::unique_lock lock(mu_);
    slotFreed_.wait(lock, [&] { return busy_ < kDeliverySlots || ctx.done(); });
    if (busy_ >= kDeliverySlots) return false;
    ++busy_;
    if (idle_ > 0) {
      // A waiting worker takes it; counting it as taken now keeps one worker per queued frame.
      --idle_;
      queue_.push_back(std::move(request));
      workQueued_.notify_one();
    } else {
      workers_.emplace_back([this, first = std::move(request)] { work(first); });
    }
    return true;
  }

  // Lets the workers finish what they were given, then joins them.
  void close() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    workQueued_.notify_all();
    workers_.clear();
  }

 private:
  void work(const wire::Frame& first) {
    run(first);
    for (;;) {
      wire::Frame next;
      {
        std::unique_lock lock(mu_);
        ++idle_;
        workQueued_.wait(lock, [&] { return !queue_.empty() || closing_; });
        if (queue_.empty()) return;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      run(next);
    }
  }

  void run(const wire::Frame& request) {
    work_(request);
    {
      std::lock_guard lock(mu_);
      --busy_;
    }
    slotFreed_.notify_one();  // only the frame reader waits for a slot
  }

  std::function<void(const wire::Frame&)> work_;
  std::mutex mu_;
  // Separate conditions so that a hand-off wakes one worker and a finished delivery wakes only
  // the reader, never the whole pool.
  std::condition_variable workQueued_;
  std::condition_variable slotFreed_;
  int busy_ = 0;
  int idle_ = 0;
  bool closing_ = false;
  std::deque<wire::Frame> queue_;
  std::vector<std::jthread> workers_;
};

// One delivery task: the line and the callback come before the answer is sent, so they happen
// even when the session is already gone.
void deliver(const base::Context& serving, const Output& out, conn& c, const Deliverer& target,
             const Options& options, const wire::Frame& request) {
  auto at = std::chrono::system_clock::now();
  auto start = base::Clock::now();
  wire::Frame answer = target.forward(serving, options, request);
  base::Duration took = base::Clock::now() - start;
  target.log(out, took, request, answer);
  if (options.Events.Delivered) options.Events.Delivered(makeDelivery(at, took, request, answer));
  (void)c.write(serving, answer);  // an answer that cannot be sent is lost with its session
}

base::Error serveLoop(const base::Context& serving, conn& c, DeliveryPool& pool,
                      const std::function<void()>& onRestart) {
  for (;;) {
    base::Result<wire::Frame> frame = readFrame(serving, c);
    if (!frame) return closedByServer(frame.error());
    if (frame->Type == "request") {
      if (!pool.submit(serving, std::move(*frame))) return serving.err();
    } else if (frame->Type == "bye") {
      if (frame->Reason != kRestartReason) {
        return makeRejected(frame->Reason.empty() ? "server.bye" : frame->Reason, false);
      }
      if (onRestart) onRestart();
    } else if (frame->Type == "error") {
      if (frame->DeliveryID.empty() && !frame->Reason.empty()) return makeRejected(frame->Reason, true);
    }
  }
}

// What the run loop, the serving task and the keep-alive task share about one session.
struct Session {
  Session(const base::Context& run, std::shared_ptr<conn> connection)
      : c(std::move(connection)), shutdownClose(closeWhenStopped(run, c)), ctx(base::WithCancel(run)) {}

  // The proper close when the run ends. Registered before the session context exists, so it runs
  // before that context's cancellation aborts the socket under the pending read.
  static base::Registration closeWhenStopped(const base::Context& run, const std::shared_ptr<conn>& c) {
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

  std::shared_ptr<conn> c;
  base::Registration shutdownClose;
  base::Context ctx;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu;
  std::condition_variable cv;
  bool restarted = false;
  std::optional<base::Error> result;
};

}  // namespace

SessionEnd connectAndServe(const base::Context& runCtx, const Output& out, std::string_view wsBase,
                           const Deliverer& target, const Options& options) {
  base::Result<std::unique_ptr<conn>> dialed = dial(runCtx, wsBase, options.Token);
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
        [s](const base::Context& ctx) { return s->c->ws->ping(ctx); }, [s] { s->c->ws->drop(); });
  });
  out(reasons::Format("msg.tunnel.open", options.Endpoint, options.Target) + "\n");
  if (options.Events.Connected) options.Events.Connected();

  Options sessionOptions = options;
  sessionOptions.TargetTimeout = deliveryLimit(options, *welcome);
  std::jthread serving([s, out, target, sessionOptions, pinger = std::move(pinger)]() mutable {
    base::Error err = serve(s->ctx, out, *s->c, target, [s] { s->fireRestart(); }, sessionOptions);
    s->teardown();
    pinger.join();
    s->finish(std::move(err));
  });

  std::unique_lock lock(s->mu);
  s->cv.wait(lock, [&] { return s->restarted || s->result.has_value(); });
  if (s->restarted) {
    // The old connection goes on serving what still arrives on it (draining).
    return {true, errServerRestart, Drain{s->finished, std::move(serving)}};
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
  DeliveryPool pool([&](const wire::Frame& request) { deliver(serving, out, c, target, options, request); });
  base::Error end = serveLoop(serving, c, pool, onRestart);
  // Running target requests are aborted (they report target.cancelled) and waited for.
  serving.cancel();
  pool.close();
  return end;
}

base::Error closedByServer(const base::Error& err) {
  const auto* closed = base::as<CloseReceived>(err);
  if (!closed) return err;
  if (closed->Code == kClosePolicy && !closed->Reason.empty()) return makeRejected(closed->Reason, true);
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
