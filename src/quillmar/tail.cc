// The `tail` command: the latest stored requests of an endpoint, then every new one as the
// service announces it, optionally forwarded to a URL of the user's choice.
#include <chrono>
#include <optional>

#include "apiclient/stream.h"
#include "base/output.h"
#include "base/printf.h"
#include "cli/usage.h"
#include "json/json.h"
#include "net/url.h"
#include "quillmar/account.h"
#include "quillmar/frame.h"
#include "quillmar/history.h"
#include "render/render.h"
#include "targetnet/targetnet.h"
#include "termsafe/termsafe.h"

namespace quillmar::app {

namespace {

using Clock = std::chrono::steady_clock;

// Applied to addresses, status texts and error messages before they are put into a terminal line.
std::string oneLine(std::string_view text) { return termsafe::String(text, false); }

// One stored request fetched by number; a failure is reported on standard error unless the
// command is being stopped.
std::optional<apiclient::Request> fetch(const base::Context& ctx, const apiclient::Client& client,
                                        std::string_view token, int64_t id) {
  // An empty result means "skip this request" to both callers, the history loop and the live
  // handler, so one failed fetch does not end the command.
  auto r = client.Request(ctx, token, id);
  if (r) return std::move(*r);
  if (!ctx.done())
    base::writeStderr(
        base::formatf("не удалось получить запрос %d : %s\n", id, humanError(r.error())));
  return std::nullopt;
}

}  // namespace

// The time is rounded to the nearest millisecond, not cut off: 12.6 ms is shown as 13 ms. The
// address goes through redactedURL before it is printed.
std::string forwardLine(std::string_view url, std::string_view status, base::Duration elapsed) {
  base::Duration ms = std::chrono::round<std::chrono::milliseconds>(elapsed);
  return base::formatf("  → %s %s за %s", oneLine(net::redactedURL(url)), oneLine(status), ms);
}

// Returns nothing on purpose: a target that fails costs one line on standard error, and the feed
// goes on to the next request.
void forwardRequest(const base::Context& ctx, const net::HttpClient& http, std::string_view target,
                    const apiclient::Request& r) {
  auto request = replayRequest(target, nullptr, r);
  if (!request) {
    base::writeStderr("  → не удалось переслать: " + oneLine(request.error().message()) + "\n");
    return;
  }
  // Copied now because the request is moved into send below, while the report line still needs the
  // address.
  std::string url = request->url;
  auto start = Clock::now();
  auto response = http.send(ctx, std::move(*request));
  if (!response) {
    // An error caused by stopping the command is not blamed on the target.
    if (!ctx.done())
      base::writeStderr("  → цель не ответила: " + oneLine(response.error().message()) + "\n");
    return;
  }
  // The body is dropped, with MaxReplayBytes as the limit. The clock is read only afterwards, so
  // the reported time covers this step as well as the wait for the response.
  response->discard(static_cast<size_t>(settings::get().MaxReplayBytes));
  std::string status = statusText(*response);
  response->close();
  base::writeStdout(forwardLine(url, status, Clock::now() - start) + "\n");
}

// Keeps the feed open across broken connections. It returns an empty status when the context ends,
// and an error only for a rejected token or an endpoint that is not found, since reconnecting
// would not help there. Any other end of the stream, even one without an error, leads to a pause
// and a new attempt.
base::Status follow(const base::Context& ctx, const apiclient::Client& client,
                    std::string_view endpointToken, const apiclient::RequestHandler& handler,
                    const settings::Values& s) {
  base::Duration delay = s.StreamBackoff;
  while (true) {
    auto start = Clock::now();
    base::Status err = apiclient::Stream(client, ctx, endpointToken, handler);
    // Checked before the error is looked at, so that stopping the command counts as success
    // whatever Stream returned.
    if (ctx.done()) return {};
    if (base::is(err, apiclient::ErrTokenRejected) || base::is(err, apiclient::ErrNotFound))
      return err;
    // A connection that lasted longer than StreamBackoffReset starts the pauses afresh. This must
    // come before the message and the sleep, which both use the delay.
    if (Clock::now() - start > s.StreamBackoffReset) delay = s.StreamBackoff;
    base::writeStderr(base::formatf("соединение прервано, переподключаюсь через %s…\n", delay));
    // An error from the sleep means the context ended during the pause, which is a normal stop.
    if (sleepCtx(ctx, delay)) return {};
    // Doubles up to the ceiling: with a first pause of 1 s and a maximum of 5 s, the pauses run 1,
    // 2, 4, 5, 5.
    delay = std::min(s.StreamBackoffMax, 2 * delay);
  }
}

base::Error tailCmd(const base::Context& ctx, const Args& args) {
  std::string server, endpoint, forward;
  int last = 10;
  bool asJSON = false, compact = false, headers = false;
  cli::FlagSet flags("tail");
  serverFlag(flags, server);
  flags.stringVar(endpoint, "endpoint", "",
                  "токен или адрес приёма (если адрес один — можно не указывать)");
  flags.intVar(last, "last", 10, "сколько последних запросов показать перед лентой");
  flags.boolVar(asJSON, "json", false, "каждый запрос целиком строкой JSON (для jq и скриптов)");
  flags.boolVar(compact, "compact", false, "только строка на запрос, без тела");
  flags.boolVar(headers, "headers", false, "показать и заголовки запроса");
  flags.stringVar(forward, "forward", "",
                  "пересылать новые запросы на свой адрес, например http://localhost:3000");
  flags.complete("endpoint", cli::Completion::endpoint());
  flags.completeArgument(cli::Completion::endpoint());
  auto positional = cli::parseArgs(flags, args);
  if (!positional) return positional.error();
  // The flag wins over the positional argument. When neither is given, the empty text goes on to
  // endpointToken.
  if (endpoint.empty()) endpoint = *positional;

  auto client = authedClient(server);
  if (!client) return client.error();
  auto token = endpointToken(ctx, *client, endpoint);
  if (!token) return token.error();

  auto print = [&](const apiclient::Request& r) {
    if (asJSON) {
      (void)printJSONText(json::encode(r));
    } else {
      base::writeStdout(render::requestBlock(!compact, headers, r));
    }
  };
  // Zero or a negative number skips the history and goes straight to the feed.
  if (last > 0) {
    auto page = client->Requests(ctx, *token, 0, last);
    if (!page) return page.error();
    // Walked backwards, so the page's first item is printed last, right above the live feed. Each
    // item is fetched again by its number to get the request that print needs.
    for (auto it = page->Items.rbegin(); it != page->Items.rend(); ++it) {
      if (auto r = fetch(ctx, *client, *token, it->ID)) print(*r);
    }
  }
  if (!asJSON) {
    base::writeStderr(base::formatf("жду новые запросы на %s/t/%s … (Ctrl+C — выход)\n",
                                    net::redactedURL(client->Server()), *token));
  }

  // Stays empty without --forward, which is how the live handler knows not to send. History
  // requests are printed above and not forwarded.
  std::optional<net::HttpClient> target;
  if (!forward.empty()) {
    const settings::Values& s = settings::get();
    target = targetnet::Client(s.TargetTimeout, static_cast<int>(s.MaxRedirects), false, false);
  }
  // forwardLive when forwarding: fetch, print, then send on.
  auto live = [&](int64_t id) {
    auto r = fetch(ctx, *client, *token, id);
    if (!r) return;
    print(*r);
    if (target) forwardRequest(ctx, *target, forward, *r);
  };
  // The handler holds references to locals of this function, which works because follow returns
  // before they go out of scope.
  return follow(ctx, *client, *token, live);
}

}  // namespace quillmar::app
