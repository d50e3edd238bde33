/*
 * Runs a session's tunnels, one record per endpoint token, and answers the tool calls that start,
 * stop, list and log them. A start checks arguments, target and credentials, then launches a
 * detached thread; its events update the record under mu_ and drop a first outcome into a mailbox
 * on which the start waits. Each delivery also goes into a ring of fixed size that the log call
 * reads. Stopping cancels the tunnel's context and waits a limited time for its done context,
 * which the thread cancels last. The manager must be owned by a shared_ptr, because the threads
 * and events share it.
 */
#include "mcplocal/tunnels.h"

#include <algorithm>
#include <thread>

#include "base/timetext.h"
#include "net/url.h"
#include "targetnet/request.h"
#include "tunnelclient/rejected.h"

namespace quillmar::mcplocal {

// The life of a tunnel as tunnel_status shows it. Outside the unnamed namespace because the
// manager's tunnel record holds one.
enum class tunnelState { connecting, connected, reconnecting, stopped };

namespace {

// The arguments of stop_tunnel.
struct endpointArgs {
  // Empty selects every tunnel.
  std::string Endpoint;
};

constexpr auto jsonMembers(const endpointArgs*) {
  return json::members(json::field("endpoint", &endpointArgs::Endpoint));
}

struct noArgs {};

constexpr auto jsonMembers(const noArgs*) { return json::members(); }

struct logsArgs {
  std::string Endpoint;
  // 0 stands for an absent limit and becomes kDefaultLogsLimit; a negative value is rejected in
  // logs.
  int64_t Limit = 0;
};

constexpr auto jsonMembers(const logsArgs*) {
  return json::members(json::field("endpoint", &logsArgs::Endpoint),
                       json::field("limit", &logsArgs::Limit));
}

// How a tunnel is shown to the assistant.
struct tunnelView {
  std::string endpoint, target, hostHeader, pathPrefix, stripPrefix, state, since, connectedAt;
  int64_t forwarded = 0, failed = 0;
  std::string lastError, stopReason;
  bool alreadyRunning = false;
};

// Counters are written even at 0, so "failed": 0 is visible, while optional texts and a false
// already_running are left out.
constexpr auto jsonMembers(const tunnelView*) {
  return json::members(
      json::field("endpoint", &tunnelView::endpoint), json::field("target", &tunnelView::target),
      json::field("host_header", &tunnelView::hostHeader, json::omitEmpty),
      json::field("path_prefix", &tunnelView::pathPrefix, json::omitEmpty),
      json::field("strip_prefix", &tunnelView::stripPrefix, json::omitEmpty),
      json::field("state", &tunnelView::state), json::field("since", &tunnelView::since),
      json::field("connected_at", &tunnelView::connectedAt, json::omitEmpty),
      json::field("forwarded", &tunnelView::forwarded), json::field("failed", &tunnelView::failed),
      json::field("last_error", &tunnelView::lastError, json::omitEmpty),
      json::field("stop_reason", &tunnelView::stopReason, json::omitEmpty),
      json::field("already_running", &tunnelView::alreadyRunning, json::omitEmpty));
}

struct stopResult {
  std::vector<std::string> stopped;
};
constexpr auto jsonMembers(const stopResult*) {
  return json::members(json::field("stopped", &stopResult::stopped));
}

// The views are encoded while the lock is held and embedded as raw JSON, so no live record is read
// after it is released.
struct statusResult {
  std::vector<json::Raw> tunnels;  // encoded views
};
constexpr auto jsonMembers(const statusResult*) {
  return json::members(json::field("tunnels", &statusResult::tunnels));
}

struct logsResult {
  std::vector<logEntry> items;
  int64_t capacity = 0;
};
constexpr auto jsonMembers(const logsResult*) {
  return json::members(json::field("items", &logsResult::items),
                       json::field("capacity", &logsResult::capacity));
}

// The budget for one whole stop call, shared by all tunnels it waits for, not granted to each.
constexpr auto kStopWait = std::chrono::seconds(5);
// Used when the call names no target and the allow list offers none. It still has to pass the
// allow check like a target that was given.
const std::string kDefaultTarget = "http://localhost:3000";

std::string_view stateName(tunnelState s) {
  switch (s) {
    case tunnelState::connecting:
      return "connecting";
    case tunnelState::connected:
      return "connected";
    case tunnelState::reconnecting:
      return "reconnecting";
    case tunnelState::stopped:
      return "stopped";
  }
  return "stopped";
}

// RFC 3339 in the local offset, as many fractional digits as the instant needs.
std::string timeText(std::chrono::system_clock::time_point t) {
  return base::formatRFC3339(base::Time::FromSystem(t).inLocalZone());
}

// Why a tunnel's run ended: the service's reason, tunnel.start_failed for anything else, empty
// when it was stopped.
std::string stopReason(const base::Error& err) {
  if (!err) return {};
  if (const auto* rejected = base::as<tunnelclient::RejectedError>(err)) return rejected->Reason;
  return "tunnel.start_failed";
}

// What start_tunnel answers for a tunnel that ended before its first outcome.
base::Error startError(const base::Error& err) {
  std::string reason = stopReason(err);
  // An empty reason means the run ended without an error, which before a first outcome can only be
  // reported as a cancelled start.
  if (reason.empty()) return toolFailure("mcp.cancelled");
  if (reason == "auth.required" || reason == "auth.invalid_token")
    return toolFailure(reason, {}, loginHint);
  // A rejection is fully named by its reason code; tunnel.start_failed says little by itself, so
  // only that one carries the error text as detail.
  bool rejected = base::as<tunnelclient::RejectedError>(err) != nullptr;
  return toolFailure(std::move(reason), rejected ? std::string() : err.message());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The delivery ring and the first-outcome mailbox

void deliveryRing::add(logEntry e) {
  std::lock_guard lock(mu_);
  // next_ is the slot to write next and, once the ring is full, also the oldest entry. With 3
  // slots, the fourth add overwrites slot 0 and leaves next_ at 1. The buffer needs at least one
  // slot, or the modulo below divides by zero.
  buf_[next_] = std::move(e);
  next_ = (next_ + 1) % buf_.size();
  if (next_ == 0) full_ = true;
}

std::vector<logEntry> deliveryRing::list(std::string_view token, size_t limit) const {
  std::lock_guard lock(mu_);
  size_t stored = full_ ? buf_.size() : next_;
  std::vector<logEntry> out;
  // limit counts matching entries only, so a filtered listing looks further back past the entries
  // of other endpoints.
  for (size_t i = 0; i < stored && out.size() < limit; ++i) {
    // Walks back from the newest entry. With 3 full slots and next_ at 1, i = 0, 1, 2 reads slots
    // 0, 2, 1. Adding the size first keeps the unsigned sum from going below zero when next_ is 0.
    const logEntry& e = buf_[(next_ + buf_.size() - 1 - i) % buf_.size()];
    if (token.empty() || e.endpoint == token) out.push_back(e);
  }
  return out;
}

void firstOutcome::put(base::Error outcome) {
  std::lock_guard lock(mu_);
  // The first outcome wins while it is untaken: if a tunnel connects and ends at once, the waiting
  // start still sees the connection. An Error that tests false is a value too and means the tunnel
  // is running.
  if (value_) return;
  value_ = std::move(outcome);
  changed_.notify_all();
}

// Returns the outcome, or nullopt when the deadline passes or ctx ends first; the caller tells
// those two apart by asking ctx.
std::optional<base::Error> firstOutcome::take(const base::Context& ctx,
                                              base::Clock::time_point until) {
  // The callback takes mu_ so that its wake-up cannot fall between the predicate's check and the
  // wait. lock is declared after wake and so released before wake is destroyed, which lets a
  // callback still running get the mutex.
  base::Registration wake = ctx.onDone([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  changed_.wait_until(lock, until, [&] { return value_.has_value() || ctx.done(); });
  std::optional<base::Error> v = std::move(value_);
  // A moved-from optional still counts as holding a value, so it is emptied explicitly.
  value_.reset();
  return v;
}

// ---------------------------------------------------------------------------------------------
// The manager

struct tunnelManager::tunnel {
  tunnel(tunnelArgs a, base::Context c) : args(std::move(a)), ctx(std::move(c)) {}

  // Not changed after construction, which is why the Delivered event may read it without the
  // manager's lock.
  tunnelArgs args;
  std::chrono::system_clock::time_point since = std::chrono::system_clock::now();
  base::Context ctx;  // cancelled to stop it
  base::Context done =
      base::WithCancel(base::Context::Background());  // cancelled when its task ends
  firstOutcome first;
  // Guarded by the manager's mu_.
  tunnelState state = tunnelState::connecting;
  // Empty until the first connection; a reconnect overwrites it.
  std::optional<std::chrono::system_clock::time_point> connectedAt;
  int64_t forwarded = 0, failed = 0;
  // lastError holds the latest lost connection or failed delivery and is not cleared by a
  // reconnect.
  std::string lastError, stopReason;
};

// Answers with the tunnel's view or with the reason it could not run. When StartWait passes
// without an outcome, the call still succeeds, the view says "connecting" and the tunnel goes on
// in the background.
base::Result<toolValue> tunnelManager::start(const base::Context& ctx, const json::Raw& raw) {
  tunnelArgs args;
  if (base::Status err = decodeArgs(raw, args)) return base::fail(err);
  args.Endpoint = endpointToken(args.Endpoint);
  // A line break in the host header would end that header early and let the rest pass as further
  // header lines.
  if (args.Endpoint.empty() || args.HostHeader.find_first_of("\r\n") != std::string::npos) {
    return base::fail(toolFailure("mcp.arguments.invalid"));
  }
  for (const auto& [name, prefix] :
       {std::pair{"path_prefix", &args.PathPrefix}, std::pair{"strip_prefix", &args.StripPrefix}}) {
    if (!prefix->empty() && targetnet::checkPath(*prefix)) {
      return base::fail(
          toolFailure("mcp.arguments.invalid",
                      std::string(name) + " must start with \"/\" and hold no control characters"));
    }
  }
  if (trimSpace(args.Target).empty()) args.Target = o_.Allow.firstTarget().value_or(kDefaultTarget);
  base::Result<net::URL> target = localTarget(args.Target);
  if (!target) return base::fail(target.error());
  // Checked before the credentials are fetched, so a target that is not allowed is reported as
  // such even when the user is not logged in.
  if (base::Status err = o_.Allow.check(*target)) return base::fail(err);
  base::Result<Credentials> creds = credentials_();
  if (!creds) return base::fail(creds.error());

  std::shared_ptr<tunnel> t;
  {
    // Lookup and launch share one lock; otherwise two starts for the same endpoint could both find
    // nothing and launch twice.
    std::lock_guard lock(mu_);
    if (auto it = tunnels_.find(args.Endpoint);
        it != tunnels_.end() && it->second->state != tunnelState::stopped) {
      // Equal arguments return the running tunnel, marked already_running. Different ones fail, so
      // a running tunnel never changes its target silently.
      if (it->second->args != args) return base::fail(toolFailure("tunnel.already_running"));
      return toolValue{view(*it->second, true)};
    }
    t = launch(args, *creds);
  }
  // Waits without mu_, because the events and runTask need that lock before they can put an
  // outcome.
  std::optional<base::Error> first = t->first.take(ctx, base::Clock::now() + o_.StartWait);
  // Ends only the wait: the tunnel's context comes from root_, not from this call, so the tunnel
  // stays registered and can be stopped later.
  if (!first && ctx.done()) return base::fail(toolFailure("mcp.cancelled"));
  if (first && *first) {
    // Only runTask puts a real error, just before it cancels done, so this wait is short. The
    // record is then dropped, and tunnel_status does not list a tunnel that never got going.
    t->done.wait();
    forget(t);
    return base::fail(*first);
  }
  return toolValue{lockedView(*t)};
}

// The caller must hold mu_, since the record is entered into tunnels_ here.
std::shared_ptr<tunnelManager::tunnel> tunnelManager::launch(const tunnelArgs& args,
                                                             const Credentials& creds) {
  auto t = std::make_shared<tunnel>(args, base::WithCancel(root_));
  tunnels_[args.Endpoint] = t;  // a stopped record is replaced; its task has ended or is ending
  tunnelclient::Options options{.Server = creds.Server,
                                .Token = creds.Token,
                                .Endpoint = args.Endpoint,
                                .Target = args.Target,
                                .Insecure = args.Insecure,
                                .Strip = args.StripPrefix,
                                .Add = args.PathPrefix,
                                .Version = o_.Version,
                                .LoopbackOnly = true,
                                .Events = events(t)};
  if (!args.HostHeader.empty()) options.Rewrite["Host"] = args.HostHeader;
  log_.info("mcp: tunnel starting", {{"target", net::redactedURL(args.Target)}});
  // The one thread here that is not joined. Its run ends within moments of t->ctx being
  // cancelled, and stop_tunnel and stopAll wait for that, but only up to kStopWait: a join
  // without a bound would let one faulty tunnel hang the assistant's session or its exit. The
  // thread holds shared ownership of everything it touches, so finishing late is harmless.
  std::thread([self = shared_from_this(), t, options = std::move(options)] {
    self->runTask(t, options);
  }).detach();
  return t;
}

// The body of a tunnel's thread. The order at the end matters: the record turns to stopped first,
// then the outcome is put, and done is cancelled last, so whoever wakes on done finds the final
// state.
void tunnelManager::runTask(const std::shared_ptr<tunnel>& t,
                            const tunnelclient::Options& options) {
  tunnelclient::Output out = [log = o_.Log](std::string_view line) {
    if (log) (void)log(line);
  };
  base::Error err = o_.runTunnel(t->ctx, out, options);
  std::string reason = stopReason(err);
  {
    std::lock_guard lock(mu_);
    t->state = tunnelState::stopped;
    t->stopReason = reason;
  }
  log_.info("mcp: tunnel stopped", {{"reason", reason.empty() ? "-" : reason}});
  // Dropped if an earlier outcome is still waiting to be taken; otherwise a start that is still
  // waiting returns this error.
  t->first.put(startError(err));
  t->done.cancel();
}

// The callbacks share ownership of the manager and the record, so an event that arrives after a
// stop still finds both. The record does not hold the callbacks, so no ownership cycle arises.
tunnelclient::Events tunnelManager::events(const std::shared_ptr<tunnel>& t) {
  auto self = shared_from_this();
  return {
      .Connected =
          [self, t] {
            {
              std::lock_guard lock(self->mu_);
              t->state = tunnelState::connected;
              t->connectedAt = std::chrono::system_clock::now();
            }
            t->first.put({});
          },
      .Lost =
          [self, t](const base::Error& err) {
            {
              std::lock_guard lock(self->mu_);
              t->state = tunnelState::reconnecting;
              t->lastError = err.message();
            }
            // A connection lost before it was ever up also counts as a first outcome: start then
            // answers with the state "reconnecting" and last_error instead of failing.
            t->first.put({});
          },
      .Delivered =
          [self, t](const tunnelclient::Delivery& d) {
            {
              std::lock_guard lock(self->mu_);
              if (d.Reason.empty()) {
                ++t->forwarded;
              } else {
                ++t->failed;
                t->lastError = d.Reason;
              }
            }
            // The ring has its own mutex, so the entry is added after mu_ is released. Durations
            // are cut to whole milliseconds: 1999 microseconds is logged as 1.
            self->ring_.add(
                {.time = timeText(d.At),
                 .endpoint = t->args.Endpoint,
                 .method = d.Method,
                 .path = d.Path,
                 .status = d.Status,
                 .error = d.Reason,
                 .detail = d.Message,
                 .durationMs =
                     std::chrono::duration_cast<std::chrono::milliseconds>(d.Duration).count()});
          },
  };
}

// The caller must hold mu_, because the state, counters and error texts are read here. Code that
// does not hold it goes through lockedView.
std::string tunnelManager::view(const tunnel& t, bool alreadyRunning) const {
  tunnelView v{.endpoint = t.args.Endpoint,
               .target = net::redactedURL(t.args.Target),
               .hostHeader = t.args.HostHeader,
               .pathPrefix = t.args.PathPrefix,
               .stripPrefix = t.args.StripPrefix,
               .state = std::string(stateName(t.state)),
               .since = timeText(t.since),
               .connectedAt = t.connectedAt ? timeText(*t.connectedAt) : std::string(),
               .forwarded = t.forwarded,
               .failed = t.failed,
               .lastError = t.lastError,
               .stopReason = t.stopReason,
               .alreadyRunning = alreadyRunning};
  return json::encode(v);
}

std::string tunnelManager::lockedView(const tunnel& t) {
  std::lock_guard lock(mu_);
  return view(t);
}

void tunnelManager::forget(const std::shared_ptr<tunnel>& t) {
  std::lock_guard lock(mu_);
  // The record is compared, not just the token: after a stop and a new start, the token may
  // already belong to another tunnel, which must stay.
  if (auto it = tunnels_.find(t->args.Endpoint); it != tunnels_.end() && it->second == t)
    tunnels_.erase(it);
}

// Cancel the contexts first and call this without mu_, which runTask needs to finish. If the first
// tunnel takes 3 of the 5 seconds, the others share the remaining 2; the first timeout ends the
// wait for all.
void tunnelManager::waitDone(const tunnelList& list) {
  auto until = base::Clock::now() + kStopWait;
  for (const auto& t : list) {
    if (!t->done.waitFor(std::max(until - base::Clock::now(), base::Clock::duration::zero())))
      return;
  }
}

base::Result<toolValue> tunnelManager::stop(const base::Context&, const json::Raw& raw) {
  endpointArgs args;
  if (base::Status err = decodeArgs(raw, args)) return base::fail(err);
  std::string token = endpointToken(args.Endpoint);
  tunnelList taken;
  {
    // Records leave the map before the wait, so a new start for the same endpoint need not wait
    // for the old thread. Tunnels whose run has already ended are taken and reported too.
    std::lock_guard lock(mu_);
    for (auto it = tunnels_.begin(); it != tunnels_.end();) {
      if (token.empty() || it->first == token) {
        taken.push_back(it->second);
        it = tunnels_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Only a named endpoint can be missing; stopping all when there are none succeeds with an empty
  // list.
  if (!token.empty() && taken.empty()) return base::fail(toolFailure("tunnel.not_found"));
  stopResult result;
  for (const auto& t : taken) {
    // All are cancelled before any is waited for, so they wind down side by side within one
    // budget.
    t->ctx.cancel();
    result.stopped.push_back(t->args.Endpoint);
  }
  waitDone(taken);
  std::sort(result.stopped.begin(), result.stopped.end());
  return toolValue{json::encode(result)};
}

void tunnelManager::stopAll() {
  tunnelList taken;
  {
    std::lock_guard lock(mu_);
    for (auto& [token, t] : tunnels_) {
      t->ctx.cancel();
      taken.push_back(t);
    }
    tunnels_.clear();
  }
  waitDone(taken);
}

base::Result<toolValue> tunnelManager::status(const base::Context&, const json::Raw& raw) {
  noArgs args;
  if (base::Status err = decodeArgs(raw, args)) return base::fail(err);
  statusResult result;
  {
    // One lock around the whole loop makes the list a single moment's picture of all tunnels.
    std::lock_guard lock(mu_);
    for (const auto& [token, t] : tunnels_) result.tunnels.push_back({view(*t)});  // in token order
  }
  return toolValue{json::encode(result)};
}

base::Result<toolValue> tunnelManager::logs(const base::Context&, const json::Raw& raw) {
  logsArgs args;
  if (base::Status err = decodeArgs(raw, args)) return base::fail(err);
  // Must come before the cast below, which would turn -1 into a huge limit.
  if (args.Limit < 0) return base::fail(toolFailure("mcp.arguments.invalid"));
  size_t limit = args.Limit == 0 ? kDefaultLogsLimit : static_cast<size_t>(args.Limit);
  // An empty endpoint lists the entries of all tunnels. Entries of a stopped tunnel remain until
  // newer ones overwrite them.
  logsResult result{ring_.list(endpointToken(args.Endpoint), limit),
                    static_cast<int64_t>(ring_.size())};
  return toolValue{json::encode(result)};
}

}  // namespace quillmar::mcplocal
