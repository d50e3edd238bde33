#include "tunnelclient/run.h"

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "base/duration.h"
#include "base/quote.h"
#include "net/eventloop.h"
#include "net/url.h"
#include "reasons/reasons.h"
#include "settings/settings.h"
#include "targetnet/targetnet.h"
#include "termsafe/termsafe.h"
#include "tunnelclient/conn.h"
#include "tunnelclient/forward.h"
#include "tunnelclient/lines.h"
#include "tunnelclient/rejected.h"

namespace quillmar::tunnelclient {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kFirstDelay = 1s;
constexpr base::Duration kMaxDelay = 30s;

// Refusals that no reconnection can change.
bool fatal(const base::Error& err) {
  static constexpr std::array<std::string_view, 8> kFatal = {
      "auth.required",      "auth.invalid_token", "account.banned",          "endpoint.not_found",
      "endpoint.forbidden", "tunnel.disabled",    "protocol.hello_expected", "client.outdated"};
  const auto* rejected = base::as<RejectedError>(err);
  return rejected && std::ranges::find(kFatal, rejected->Reason) != kFatal.end();
}

// A uniformly drawn number of nanoseconds in [0, n].
int64_t uniform(int64_t n) {
  thread_local std::mt19937_64 source{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(0, n)(source);
}

// Sessions moved aside by a restart notice, joined when the run ends.
class Drains {
 public:
  void add(Drain drain) {
    std::erase_if(drains_, [](const Drain& d) { return d.finished->load(); });
    drains_.push_back(std::move(drain));
  }

 private:
  std::vector<Drain> drains_;
};

}  // namespace

base::Result<net::URL> parseTarget(std::string_view target) {
  std::optional<net::URL> url = net::validURL(target) ? net::parseURL(target) : std::nullopt;
  if (!url) {
    return base::fail(base::Error::New("invalid target " + base::quote(net::redactedURL(target)) +
                                       ": want http(s)://host:port"));
  }
  return *url;
}

base::Duration jitter(base::Duration d) {
  int64_t s = d.count() * 20 / 100;
  return base::Duration(d.count() - s + uniform(2 * s));
}

base::Duration restartDelay() {
  base::Duration j = settings::get().TunnelRestartJitter;
  if (j <= 0s) return 0s;
  return base::Duration(uniform(j.count()));
}

base::Error Run(const base::Context& ctx, const Output& out, Options options) {
  base::Result<net::URL> target = parseTarget(options.Target);
  if (!target) return target.error();
  if (base::Status err = checkPrefixes(options)) return err;
  base::Result<std::string> wsBase = toWS(options.Server);
  if (!wsBase) return wsBase.error();
  if (base::Error err = checkProxy(*wsBase + std::string(kTunnelPath))) return err;
  if (options.BodyMax <= 0) options.BodyMax = settings::get().MaxTargetBytes;
  // One client for the whole run, so connections to the target are reused across sessions. No
  // overall limit (each delivery has its own) and no redirects: they go back to the sender.
  // Its transfers and the tunnel's connections share one event loop, so a delivery never
  // changes threads.
  auto loop = std::make_shared<net::EventLoop>();
  net::Options clientOptions = targetnet::ClientOptions(base::Duration(0), 0, options.Insecure,
                                                        options.LoopbackOnly, settings::get());
  clientOptions.loop = loop;
  net::HttpClient client(std::move(clientOptions));
  Deliverer deliverer{
      [&client, url = std::move(*target)](const base::Context& serving, const Options& o,
                                          const wire::Frame& request, Answered answered) {
        forward(serving, url, client, o, request, std::move(answered));
      },
      logDelivery, loop};
  auto lines = std::make_shared<LineBatch>(out, loop->io());
  base::Error err = runSessions(
      ctx, [lines](std::string_view text) { lines->write(text); }, *wsBase, deliverer, options);
  // Every session and delivery has ended: nothing adds to the batch any more.
  lines->flush();
  return err;
}

base::Error runSessions(const base::Context& ctx, const Output& out, std::string_view wsBase,
                        const Deliverer& target, const Options& options) {
  // Draining sessions end with this context, whichever way the run ends.
  base::Context runCtx = base::WithCancel(ctx);
  Drains drains;
  struct StopDrains {
    base::Context& ctx;
    ~StopDrains() { ctx.cancel(); }
  } stop{runCtx};

  base::Duration base = kFirstDelay;
  while (!ctx.done()) {
    SessionEnd end = connectAndServe(runCtx, out, wsBase, target, options);
    if (end.drain.task.joinable()) drains.add(std::move(end.drain));
    if (fatal(end.err)) return end.err;
    if (ctx.done()) return {};
    if (options.Events.Lost) options.Events.Lost(end.err);
    bool restart = end.connected && base::is(end.err, errServerRestart);
    if (end.connected) base = kFirstDelay;

    base::Duration delay;
    std::string line;
    if (restart) {
      delay = restartDelay();
      line = reasons::Format("msg.tunnel.restart");
    } else {
      delay = jitter(base);
      line = reasons::Format(
          "msg.tunnel.lost", termsafe::String(end.err.message(), false),
          base::formatDuration(
              std::chrono::round<std::chrono::duration<int64_t, std::deci>>(delay)));
    }
    out(line + "\n");
    if (base::sleepFor(ctx, delay)) return {};
    if (!restart) base = std::min(base * 2, kMaxDelay);
  }
  return {};
}

}  // namespace quillmar::tunnelclient
