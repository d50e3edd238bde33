// The device login: the service hands out a one-time code, the user confirms it on the
// service's page while signed in there, and the client polls until the token is issued.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>

#include "apiclient/paths.h"
#include "base/printf.h"
#include "base/timetext.h"
#include "net/url.h"
#include "quillmar/account.h"
#include "quillmar/buildinfo.h"
#include "termsafe/termsafe.h"

namespace quillmar::app {

namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::seconds;

// Caps the doubling after passing failures; a delay set by slow_down may be longer.
constexpr base::Duration kMaxBackoff = 60s;
constexpr base::Duration kSlowDownStep = 5s;

std::string hostName() {
  char buf[256] = {};
  // The last byte is kept out of the call and stays zero, so a name cut to fit is still
  // terminated. On failure the name is empty and the login goes on.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// What to do after a poll that did not give the token.
enum class Next { retry, fail };

// Applies the service's answer to the delay; `err` is replaced when the login must end.
Next afterFailedPoll(base::Error& err, base::Duration& delay) {
  // An error that is not an APIError ends up with an empty reason, just like an API error that
  // names none; both are treated as passing and retried.
  const auto* api = base::as<apiclient::APIError>(err);
  std::string_view reason = api ? std::string_view(api->Reason) : std::string_view();
  if (reason.empty() || reason == "internal.error" || reason == "auth.rate_limited") {
    // `delay` belongs to pollDevice and keeps its value between polls: starting from 5 s, repeated
    // failures give 10, 20, 40 and then 60 s.
    delay = std::min<base::Duration>(delay * 2, kMaxBackoff);
    return Next::retry;
  }
  if (reason == "auth.device.slow_down") {
    // `api` is not null here, since a non-empty reason can come only from it. The service's own
    // interval replaces the delay; without one the delay grows by a step, from 5 s to 10 s.
    delay = api->Interval > 0 ? base::Duration(Seconds(api->Interval)) : delay + kSlowDownStep;
    return Next::retry;
  }
  // The user has not confirmed yet, which is the normal case, so the pace stays as it is.
  if (reason == "auth.device.authorization_pending") return Next::retry;
  if (reason == "auth.device.access_denied") {
    err = errDeviceDenied();
  } else if (reason == "auth.device.expired_token") {
    err = errDeviceExpired();
  }
  // Reasons not handled above end the login with the service's own error unchanged.
  return Next::fail;
}

// "Код действует N мин. ": the lifetime rounded to whole minutes, at least one.
std::string lifetimeNote(int64_t expiresIn) {
  if (expiresIn <= 0) return {};
  // Adding 30 before the division rounds to the nearest minute: 89 s gives 1, 90 s gives 2. A
  // lifetime of 20 s would give 0, and the lower bound makes it 1.
  int64_t minutes = std::max<int64_t>((expiresIn + 30) / 60, 1);
  return base::formatf("Код действует %d мин. ", minutes);
}

std::string localDateTime(const base::Time& t) {
  std::time_t secs = static_cast<std::time_t>(t.unixSeconds());
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // tm_mon counts from 0 and tm_year from 1900, hence the two corrections.
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                     tm.tm_hour, tm.tm_min);
}

}  // namespace

// The architecture in the names releases use ("amd64", "arm64"), from the compiler's target.
std::string_view buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::string_view buildOS() {
  // The returned view needs storage that outlives the call, so the text is built once and kept in
  // a static.
  static const std::string os = "linux/" + std::string(buildArch());
  return os;
}

base::Result<std::string> verificationURL(std::string_view origin, std::string_view fromService) {
  std::string text = fromService.starts_with('/') ? std::string(origin) + std::string(fromService)
                                                  : std::string(fromService);
  auto refused = [&] {
    return base::fail(base::Error::New(base::formatf(
        "сервер прислал некорректный адрес подтверждения: %q", net::redactedURL(fromService))));
  };
  // An http page on any host is fine here: the page carries no token.
  std::optional<net::URL> u = net::parseURL(text);
  // The accepted page may go on to openBrowser, which takes http and https only.
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) return refused();
  return u->String();
}

std::string tokenLifetime(const apiclient::DeviceToken& token, std::string_view origin) {
  std::string name = termsafe::String(token.Name, false);
  std::string revoke = "отозвать его можно на странице " +
                       termsafe::String(net::redactedURL(origin), false) + "/settings/tokens";
  if (auto expires = base::parseRFC3339(token.ExpiresAt); expires) {
    return base::formatf("Токен «%s» действует до %s, %s.", name, localDateTime(*expires), revoke);
  }
  return base::formatf("Токен «%s» без срока: действует, пока его не отзовут, %s.", name, revoke);
}

base::Result<apiclient::DeviceToken> pollDevice(const base::Context& ctx,
                                                const apiclient::Client& client,
                                                const apiclient::DeviceCode& code) {
  const auto deadline = base::Clock::now() + Seconds(std::max<int64_t>(code.ExpiresIn, 1));
  // The lower bound matters: a zero interval would poll without a pause, and doubling zero would
  // never slow it down.
  base::Duration delay = Seconds(std::max<int64_t>(code.Interval, 1));
  const apiclient::DeviceTokenRequest request{code.DeviceCode};
  for (;;) {
    if (sleepCtx(ctx, delay)) return base::fail(errDeviceAborted());
    apiclient::DeviceToken token;
    base::Error err =
        client.send(ctx, client.http(), "POST", apiclient::paths::DeviceToken, request, token);
    if (!err) return token;
    // Comes before afterFailedPoll, which would count an error without an API reason as worth a
    // retry although the context has ended.
    if (ctx.done()) return base::fail(errDeviceAborted());
    if (afterFailedPoll(err, delay) == Next::fail) return base::fail(err);
    // A token that arrives on a late poll is still accepted, because success returns above. With
    // an interval of 5 s and a lifetime of 12 s, the polls come at about 5, 10 and 15 s, and the
    // third is the last.
    if (base::Clock::now() > deadline) return base::fail(errDeviceExpired());
  }
}

base::Result<std::string> deviceLogin(const base::Context& ctx, const apiclient::Client& client,
                                      const Output& out, bool openPage) {
  const apiclient::DeviceInfo info{std::string(buildVersion), std::string(buildOS()), hostName()};
  apiclient::DeviceCode code;
  if (base::Error err =
          client.send(ctx, client.http(), "POST", apiclient::paths::DeviceCode, info, code)) {
    return base::fail(err);
  }
  auto page = verificationURL(client.Server(), code.VerificationURI);
  if (!page) return base::fail(page.error());
  if (!code.VerificationURIComplete.empty()) {
    // The complete address, when given, replaces the plain one, but both have to pass the check or
    // the login ends here.
    page = verificationURL(client.Server(), code.VerificationURIComplete);
    if (!page) return base::fail(page.error());
  }
  out(base::formatf(
      "Вход через браузер. Откройте страницу\n\n    %s\n\nи проверьте, что там тот же код: %s\n",
      termsafe::String(net::redactedURL(*page), false), termsafe::String(code.UserCode, false)));

  // The notes and the waiting text share one line, written at once.
  std::string line = lifetimeNote(code.ExpiresIn);
  // openBrowser gives an error, so `!` means that it started. A failure just leaves the note out:
  // the address is already on the screen, and the user can open it by hand.
  if (openPage && !openBrowser(*page)) line += "Браузер открыт. ";
  line += "Жду подтверждения… (Ctrl+C — отмена)\n";
  out(line);
  out("Если в аккаунте включён второй фактор, на странице понадобится код из приложения или код "
      "восстановления.\n");

  auto token = pollDevice(ctx, client, code);
  if (!token) return base::fail(token.error());
  // What is printed is the token's name and lifetime; the token itself goes to the caller alone.
  out(tokenLifetime(*token, client.Server()) + "\n");
  return token->Token;
}

}  // namespace quillmar::app
