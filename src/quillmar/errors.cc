// From a handler's error to what the user sees: one Russian line and an exit code.
#include "net/errors.h"

#include "apiclient/apierror.h"
#include "base/output.h"
#include "cli/usage.h"
#include "quillmar/frame.h"
#include "reasons/reasons.h"
#include "termsafe/termsafe.h"
#include "tunnelclient/rejected.h"

namespace quillmar::app {

namespace {

constexpr std::string_view kNotFound =
    "адрес или запрос не найден — проверьте токен адреса и номер запроса (адреса аккаунта — "
    "quillmar endpoints)";

// A closed tunnel puts the reason's known text, or the raw reason, into a surrounding message; a
// refused one shows the known text alone. An unknown "tunnel.weird" is therefore still visible
// either way.
std::string tunnelRejection(const tunnelclient::RejectedError& r) {
  std::optional<std::string_view> text = reasons::Lookup(r.Reason);
  if (r.Closed) return reasons::Format("msg.tunnel.closed", text ? *text : r.Reason);
  if (text) return std::string(*text);
  return "сервер отклонил туннель: " + r.Reason;
}

// The order decides the wording. The sentinels come before the reason, so a 404 carrying
// "endpoint.not_found" gets the general not-found text, and a 401 carrying "account.banned" reads
// as a rejected token.
std::string text(const base::Error& err) {
  if (base::is(err, apiclient::ErrTokenRejected)) {
    if (auto text = reasons::Lookup("auth.invalid_token")) return std::string(*text);
  }
  if (base::is(err, apiclient::ErrNotFound)) return std::string(kNotFound);
  if (const auto* api = base::as<apiclient::APIError>(err); api && !api->Reason.empty()) {
    if (auto text = reasons::Lookup(api->Reason)) return std::string(*text);
    return "сервер отказал: " + api->Reason;
  }
  if (const auto* rejected = base::as<tunnelclient::RejectedError>(err)) {
    return tunnelRejection(*rejected);
  }
  return err.message();
}

}  // namespace

// Reasons, addresses and answers of the service, of targets and of the network end up in
// error texts: whatever they hold, the line shown cannot steer the terminal.
std::string humanError(const base::Error& err) { return termsafe::String(text(err), false); }

bool isNetworkError(const base::Error& err) {
  return base::is(err, apiclient::ErrServerUnreachable) ||
         base::is(err, apiclient::ErrStreamIdle) || base::as<net::NetError>(err) != nullptr ||
         base::as<net::RequestError>(err) != nullptr || base::is(err, base::DeadlineExceeded);
}

// The usage check precedes the others, so a usage error that wraps a 401 exits with 2 although its
// text is that of the rejection. Cancellation matches no branch and ends as 1.
int exitCode(const base::Error& err) {
  if (!err || base::is(err, cli::ErrHelp)) return 0;
  if (base::as<cli::usageError>(err)) return 2;
  if (base::is(err, apiclient::ErrTokenRejected)) return 4;
  if (const auto* r = base::as<tunnelclient::RejectedError>(err)) {
    // Tunnel rejections are told apart by their reason string; whether the tunnel was closed or
    // refused makes no difference to the code.
    if (r->Reason == "auth.required" || r->Reason == "account.banned" ||
        r->Reason == "auth.invalid_token") {
      return 4;
    }
    if (r->Reason == "endpoint.not_found") return 5;
  }
  if (base::is(err, apiclient::ErrNotFound)) return 5;
  if (isNetworkError(err)) return 3;
  return 1;
}

// The line feed is added after humanError, which would have turned it into a visible \x0a.
int finish(const base::Error& err) {
  if (err && !base::is(err, cli::ErrHelp)) base::writeStderr("ошибка: " + humanError(err) + "\n");
  return exitCode(err);
}

}  // namespace quillmar::app
