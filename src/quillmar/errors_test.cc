/*
 * Pins how an error turns into a line of text and an exit code. One table pairs errors with both
 * results, and a single loop runs its rows through exitCode and, where a text is given,
 * humanError. Small builders make API and network errors, which the rows wrap at various depths to
 * show that the whole chain is searched, not just the outermost error. Two further tests cover the
 * network predicate alone and the device login errors as shared values. Nothing is sent or
 * printed: the errors are built in memory.
 */
#include "net/errors.h"

#include <gtest/gtest.h>

#include "apiclient/apierror.h"
#include "cli/flags.h"
#include "cli/usage.h"
#include "quillmar/commands.h"
#include "quillmar/frame.h"
#include "tunnelclient/rejected.h"

namespace quillmar::app {
namespace {

using apiclient::APIError;
using base::Errorf;
using tunnelclient::makeRejected;

// Spelled out here instead of fetched through reasons::Lookup, so a changed text for the reason
// fails the rows that use it.
const std::string kInvalidToken = "токен не принят — выполните quillmar login заново";
const std::string kNotFound =
    "адрес или запрос не найден — проверьте токен адреса и номер запроса (адреса аккаунта — "
    "quillmar endpoints)";
// The same reason, "endpoint.not_found", yields this text when a tunnel is rejected but kNotFound
// when it comes with a 404, because the 404 sentinel is tested before the reason.
const std::string kEndpointNotFound =
    "адрес не найден — проверьте значение --endpoint (токен адреса из кабинета)";

// Two terminal commands: the first sets the window title and ends with the bell byte, the second
// clears the screen.
const std::string kHostile = "\x1b]0;PWNED\x07\x1b[2J";
// Doubled backslashes make this plain text. Just the control bytes change form; the printable
// characters between them must survive as they are.
const std::string kHostileShown = "\\x1b]0;PWNED\\x07\\x1b[2J";

struct Case {
  std::string name;
  base::Error err;
  std::string text;  // humanError; empty where the frame prints nothing
  int code;
};

// The status decides which sentinel the error matches: the rows expect 401 to count as a rejected
// token and 404 as not found, with or without a reason. The default empty reason makes a 500 fall
// back to the error's own message.
base::Error api(int status, std::string reason = "") {
  APIError e;
  e.Status = status;
  e.Reason = std::move(reason);
  return apiclient::makeAPIError(e);
}

// Fills in the fields of a failed dial without opening a connection. The timeout flag may alter
// the message but not the exit code, which is 3 for both values.
base::Error netError(bool timeout) {
  net::NetError e;
  e.Op = "dial";
  e.Addr = "127.0.0.1:1";
  e.Timeout = timeout;
  return net::makeNetError(e);
}

// Built when called, by which time the sentinels defined in other source files have been
// initialised; a table at namespace scope could copy them too early.
std::vector<Case> cases() {
  net::RequestError r;
  r.Method = "GET";
  r.URL = "https://x.test/api/v1/me";
  // A request error around a network error, so either type in the chain is enough for exit code 3.
  // Its row compares with the error's own message, which must pass through unchanged.
  base::Error request = net::makeRequestError(r, netError(false));
  return {
      {"success", {}, "", 0},
      {"help request", cli::ErrHelp, "", 0},
      {"usage error", cli::usagef("лишние аргументы: %s", "a b"), "лишние аргументы: a b", 2},
      {"usage error deep in the chain",
       Errorf("outer: {}", Errorf("inner: {}", cli::usagef("bad flag"))), "outer: inner: bad flag",
       2},
      {"endpoint required, wrapped",
       base::Errorf("{}; адреса аккаунта — quillmar endpoints", errEndpointRequired()),
       "укажите адрес: --endpoint <токен или адрес приёма>; адреса аккаунта — quillmar endpoints",
       2},
      // The text follows the wrapped rejection; the usage mistake decides the exit code.
      {"usage error wrapping a token rejection", cli::usagef("x: %w", api(401)), kInvalidToken, 2},
      {"401", api(401), kInvalidToken, 4},
      {"401 with another reason", api(401, "account.banned"), kInvalidToken, 4},
      {"401 wrapped", Errorf("get me: {}", api(401)), kInvalidToken, 4},
      {"token rejected sentinel", Errorf("x: {}", apiclient::ErrTokenRejected), kInvalidToken, 4},
      {"404 before its reason", api(404, "endpoint.not_found"), kNotFound, 5},
      {"not found sentinel", apiclient::ErrNotFound, kNotFound, 5},
      {"500 without reason", api(500), "apiclient: unexpected status 500", 1},
      {"known reason", api(429, "export.rate_limited"),
       "слишком много выгрузок подряд — повторите через минуту", 1},
      {"unknown reason", api(400, "export.weird"), "сервер отказал: export.weird", 1},
      {"tunnel closed, known reason", makeRejected("endpoint.not_found", true),
       "сервер закрыл туннель: " + kEndpointNotFound, 5},
      {"tunnel refused, known reason", makeRejected("endpoint.not_found", false), kEndpointNotFound,
       5},
      {"tunnel refused, unknown reason", makeRejected("tunnel.weird", false),
       "сервер отклонил туннель: tunnel.weird", 1},
      {"tunnel closed, unknown reason", makeRejected("tunnel.weird", true),
       "сервер закрыл туннель: tunnel.weird", 1},
      {"tunnel auth.required", makeRejected("auth.required", false),
       "нужен вход — выполните quillmar login", 4},
      {"tunnel account.banned, wrapped", Errorf("tunnel: {}", makeRejected("account.banned", true)),
       "сервер закрыл туннель: аккаунт заблокирован — причина и срок видны при входе в кабинет; "
       "вопросы — в поддержку",
       4},
      {"tunnel auth.invalid_token", makeRejected("auth.invalid_token", false), kInvalidToken, 4},
      {"tunnel other known reason", makeRejected("tunnel.disabled", false),
       "туннель не входит в ваш тариф — выберите подходящий на странице тарифов", 1},
      {"server unreachable", Errorf("x: {}", apiclient::ErrServerUnreachable),
       "x: apiclient: server unreachable", 3},
      {"stream idle", apiclient::ErrStreamIdle, "apiclient: stream idle", 3},
      {"network error", Errorf("x: {}", netError(true)), "x: " + netError(true).message(), 3},
      {"request error", request, request.message(), 3},
      {"deadline", Errorf("wait: {}", base::DeadlineExceeded), "wait: context deadline exceeded",
       3},
      {"cancellation is not a network failure", base::Canceled, "context canceled", 1},
      {"plain error", base::Error::New("что-то сломалось"), "что-то сломалось", 1},
      // Text from outside reaches the terminal with its control characters shown, not obeyed.
      {"unknown reason with escapes", api(400, kHostile), "сервер отказал: " + kHostileShown, 1},
      {"tunnel refused, reason with escapes", makeRejected(kHostile, false),
       "сервер отклонил туннель: " + kHostileShown, 1},
      {"tunnel closed, reason with escapes", makeRejected(kHostile, true),
       "сервер закрыл туннель: " + kHostileShown, 1},
      {"message with escapes and a line break", base::Error::New("цель: \x1b[31mкрасный\r\nвторая"),
       "цель: \\x1b[31mкрасный\\x0d\\x0aвторая", 1},
  };
}

// The checks are EXPECT, so one wrong row does not hide the rest, and the trace names the row. The
// two rows with an empty text are success and the help request, both with exit code 0.
TEST(Errors, HumanTextAndExitCode) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exitCode(c.err), c.code);
    if (!c.text.empty()) {
      EXPECT_EQ(humanError(c.err), c.text);
    }
  }
}

// Wrapping twice does not hide the sentinel. A 503 is an answer from a server that was reached, so
// it is not a network failure, and an error that merely has the same text as the sentinel does not
// match it.
TEST(Errors, NetworkKinds) {
  EXPECT_TRUE(isNetworkError(netError(false)));
  EXPECT_TRUE(isNetworkError(Errorf("a: {}", Errorf("b: {}", apiclient::ErrStreamIdle))));
  EXPECT_FALSE(isNetworkError(api(503)));
  EXPECT_FALSE(
      isNetworkError(base::Error::New("apiclient: server unreachable")));  // not the sentinel
}

// The accessors are called afresh in each check, so the match on a wrapped error holds only if
// separate calls give errors that base::is takes for the same one.
TEST(SharedValues, DeviceErrors) {
  EXPECT_EQ(errDeviceExpired().message(), "код входа истёк — выполните quillmar login заново");
  EXPECT_EQ(errDeviceDenied().message(),
            "вход отклонён в браузере; если это были не вы — ничего делать не нужно");
  EXPECT_EQ(errDeviceAborted().message(), "вход отменён");
  // Each is one value: a wrapped copy still matches, the others do not.
  EXPECT_TRUE(base::is(Errorf("login: {}", errDeviceDenied()), errDeviceDenied()));
  EXPECT_FALSE(base::is(errDeviceDenied(), errDeviceExpired()));
  // Cancelling the login belongs to none of the special classes, so it gets the general code 1.
  EXPECT_EQ(exitCode(errDeviceAborted()), 1);
}

}  // namespace
}  // namespace quillmar::app
