// The login's pieces against a scripted service: the polling pace, the device login's texts and
// the browser, the confirmation URL, the token lifetime line and the menu.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "apiclient/apierror.h"
#include "net/testserver.h"
#include "quillmar/account.h"
#include "quillmar/buildinfo.h"

namespace quillmar::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// A service that answers each request with the next scripted reply (the last one repeats).
class ScriptedService {
 public:
  // `replies` must hold at least one entry, since `next` reads the front of the queue without
  // checking.
  explicit ScriptedService(std::vector<nettest::Reply> replies)
      : replies_(replies.begin(), replies.end()),
        server_([this](const nettest::Seen&) { return next(); }) {}

  std::string origin() const { return server_.url(); }
  std::vector<nettest::Seen> seen() const { return server_.seen(); }

 private:
  // Called from the server's handler, hence the lock around the queue. The last reply is copied
  // but not removed, so any number of further requests get the same answer.
  nettest::Reply next() {
    std::lock_guard lock(mu_);
    nettest::Reply r = replies_.front();
    if (replies_.size() > 1) replies_.pop_front();
    return r;
  }

  std::mutex mu_;
  std::deque<nettest::Reply> replies_;
  // Declared last so that the queue and the mutex exist before the server can call `next`, and are
  // destroyed only after it.
  nettest::TestServer server_;
};

// The content type says JSON whatever the body holds, so a case with "not json" tests a reply that
// contradicts its own header.
nettest::Reply refusal(std::string_view body, int status = 400) {
  return {status, {{"Content-Type", "application/json"}}, std::string(body)};
}

nettest::Reply ok(std::string_view body) { return refusal(body, 200); }

const nettest::Reply kPending = refusal(R"({"reason":"auth.device.authorization_pending"})");
const nettest::Reply kIssued = ok(R"({"token":"issued-token","name":"laptop"})");

// Replaces sleepCtx and openBrowser for one test: waits are recorded and return at once (or
// end the context after `maxWaits`), browser starts are recorded.
class LoginTest : public ::testing::Test {
 protected:
  // Both hooks are process-wide, so the originals are saved before they are replaced.
  void SetUp() override {
    savedSleep_ = sleepCtx;
    savedBrowser_ = openBrowser;
    sleepCtx = [this](const base::Context& c, base::Duration d) -> base::Error {
      // Cut to whole seconds, the unit of the service's interval.
      waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      // With `maxWaits` at 0 the context is never cancelled from here. Otherwise the wait that
      // reaches the limit is recorded first and then returns the cancellation through `c.err()`.
      if (maxWaits > 0 && waits.size() >= maxWaits) cancel.cancel();
      // Deadlines run on real time, which recorded waits do not use up, so a test about expiry has
      // to spend it here.
      if (realSleep) std::this_thread::sleep_for(*realSleep);
      return c.err();
    };
    openBrowser = [this](const std::string& url) -> base::Error {
      // The address is noted before the outcome is chosen, so a failed start still counts as an
      // attempt.
      opened.push_back(url);
      return browserFails ? base::Error::New("no browser") : base::Error();
    };
  }
  // The replacements capture this fixture and must not remain after it is gone.
  void TearDown() override {
    sleepCtx = savedSleep_;
    openBrowser = savedBrowser_;
  }

  base::Context cancel = base::WithCancel(base::Context::Background());
  std::vector<int64_t> waits;
  size_t maxWaits = 0;
  std::optional<base::Duration> realSleep;
  std::vector<std::string> opened;
  bool browserFails = false;

 private:
  decltype(sleepCtx) savedSleep_;
  decltype(openBrowser) savedBrowser_;
};

struct PollCase {
  std::string name;
  int64_t interval;
  std::vector<nettest::Reply> replies;
  // A wait comes before each poll, the first included, so in these cases the list is as long as
  // `replies`.
  std::vector<int64_t> waits;
  // Exactly one of these: the token, a sentinel, or the reason of an APIError returned as is.
  std::string token;
  const base::Error* sentinel = nullptr;
  std::string reason;
};

TEST_F(LoginTest, PollDeviceFollowsTheServicePace) {
  // A "slow_down" reply sets the interval it names, or adds five seconds when it names none: 3
  // becomes 8. Server errors and rate limits double the delay up to 60, so 20 goes to 40 and then
  // to 60 instead of 80. A refusal with any other reason stops the polling.
  const std::vector<PollCase> cases = {
      {"pending twice then slow down to 10",
       5,
       {kPending, kPending, refusal(R"({"reason":"auth.device.slow_down","interval":10})"),
        kIssued},
       {5, 5, 5, 10},
       "issued-token",
       nullptr,
       ""},
      {"slow down without interval adds five seconds",
       3,
       {refusal(R"({"reason":"auth.device.slow_down"})"), kIssued},
       {3, 8},
       "issued-token",
       nullptr,
       ""},
      {"server trouble and rate limits double up to a minute",
       20,
       {refusal(R"({"reason":"internal.error"})", 500),
        refusal(R"({"reason":"auth.rate_limited"})", 429), refusal("not json", 502), kIssued},
       {20, 40, 60, 60},
       "issued-token",
       nullptr,
       ""},
      {"interval below one second counts as one", 0, {kIssued}, {1}, "issued-token", nullptr, ""},
      {"denied in the browser",
       5,
       {kPending, refusal(R"({"reason":"auth.device.access_denied"})")},
       {5, 5},
       "",
       &errDeviceDenied(),
       ""},
      {"code expired at the service",
       5,
       {refusal(R"({"reason":"auth.device.expired_token"})")},
       {5},
       "",
       &errDeviceExpired(),
       ""},
      {"any other refusal ends the login as it stands",
       5,
       {refusal(R"({"reason":"auth.device.not_found"})")},
       {5},
       "",
       nullptr,
       "auth.device.not_found"},
  };
  for (const PollCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by all the cases, so waits left from the previous one would spoil the
    // comparison.
    waits.clear();
    ScriptedService service(c.replies);
    // The 900 is the code's lifetime in seconds, far longer than a case takes with waits that
    // return at once, so the deadline plays no part here.
    apiclient::DeviceCode code{"dev-code", "ABCD-EFGH", "/device", "", 900, c.interval};
    auto got = pollDevice(cancel, apiclient::New(service.origin(), ""), code);
    EXPECT_THAT(waits, ElementsAreArray(c.waits));
    if (!c.token.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->Token, c.token);
    } else if (c.sentinel) {
      ASSERT_FALSE(got.has_value());
      // Matched by identity through the error chain and not by text; the wording is checked in the
      // tests below.
      EXPECT_TRUE(base::is(got.error(), *c.sentinel)) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      // The service's own error must still be found in the chain, because its reason is what tells
      // the refusals apart.
      const auto* api = base::as<apiclient::APIError>(got.error());
      ASSERT_NE(api, nullptr) << got.error().message();
      EXPECT_EQ(api->Reason, c.reason);
    }
    // Every poll names the device code and nothing else.
    for (const nettest::Seen& s : service.seen()) {
      EXPECT_EQ(s.target, "/api/v1/auth/device/token");
      EXPECT_EQ(s.body, R"({"device_code":"dev-code"})");
      // The client was made with an empty token, and then no Authorization header may be sent.
      EXPECT_EQ(s.header("Authorization"), "");
    }
  }
}

TEST_F(LoginTest, UnreachableServiceKeepsPollingWithGrowingDelay) {
  std::string origin;
  {
    // Starting a real server and stopping it yields a port that was free a moment ago, so
    // connecting to it is refused.
    ScriptedService gone({kPending});
    origin = gone.origin();
  }              // the port is closed now: every poll fails to connect
  maxWaits = 7;  // then "Ctrl+C"
  apiclient::DeviceCode code{"dev-code", "ABCD-EFGH", "/device", "", 900, 5};
  auto got = pollDevice(cancel, apiclient::New(origin, ""), code);
  // Failed connections double the delay like server errors do: 5, 10, 20, 40, then 60 in place of
  // 80. The seventh wait cancels the context.
  EXPECT_THAT(waits, ElementsAreArray({5, 10, 20, 40, 60, 60, 60}));
  ASSERT_FALSE(got.has_value());
  // Cancellation wins over the connection errors seen before it, so the user reads that the login
  // was cancelled and not that the network failed.
  EXPECT_TRUE(base::is(got.error(), errDeviceAborted()));
  EXPECT_EQ(got.error().message(), "вход отменён");
}

TEST_F(LoginTest, DeadlineIsCheckedOnlyAfterAnUnsuccessfulPoll) {
  // "expires_in" 0 still allows one second; each wait here really takes longer than that.
  realSleep = 1100ms;
  apiclient::DeviceCode code{"dev-code", "ABCD-EFGH", "/device", "", 0, 1};
  {
    // The wait of 1.1 seconds has already passed the deadline of one second, yet the poll after it
    // brings a token. The token must be accepted, since the service has issued it.
    ScriptedService late({kIssued});
    auto got = pollDevice(cancel, apiclient::New(late.origin(), ""), code);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Token, "issued-token");
  }
  {
    ScriptedService pending({kPending});
    auto got = pollDevice(cancel, apiclient::New(pending.origin(), ""), code);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::is(got.error(), errDeviceExpired()));
    EXPECT_EQ(got.error().message(), "код входа истёк — выполните quillmar login заново");
    // The first poll finds the deadline gone, so no second one follows.
    EXPECT_EQ(pending.seen().size(), 1u);
  }
}

// Doubled braces are the format library's escape for single ones. The addresses are inserted
// without JSON escaping, so they must not contain quotes or backslashes.
std::string deviceCodeAnswer(int64_t expiresIn, std::string_view uri, std::string_view complete) {
  return fmt::format(
      R"({{"device_code":"dev-code","user_code":"ABCD-EFGH","verification_uri":"{}",)"
      R"("verification_uri_complete":"{}","expires_in":{},"interval":1}})",
      uri, complete, expiresIn);
}

TEST_F(LoginTest, DeviceLoginShowsPageCodeLifetimeAndOpensTheBrowser) {
  struct Case {
    std::string name;
    int64_t expiresIn;
    bool openPage;
    bool browserFails;
    std::string waitingLine;
    std::vector<std::string> opened;
  };
  // A path without a host, which the login has to complete with the service's origin before
  // showing or opening it.
  const std::string page = "/device?user_code=ABCD-EFGH";
  // Minutes are rounded up: 900 seconds give 15 and 20 seconds give 1, while a lifetime of 0
  // leaves the sentence out. In the second case the browser is tried but fails, so the address is
  // recorded and "Браузер открыт" is missing.
  const std::vector<Case> cases = {
      {"fifteen minutes, browser opened",
       900,
       true,
       false,
       "Код действует 15 мин. Браузер открыт. Жду подтверждения… (Ctrl+C — отмена)\n",
       {page}},
      {"twenty seconds round up to a minute",
       20,
       true,
       true,
       "Код действует 1 мин. Жду подтверждения… (Ctrl+C — отмена)\n",
       {page}},
      {"no lifetime, no browser", 0, false, false, "Жду подтверждения… (Ctrl+C — отмена)\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opened.clear();
    browserFails = c.browserFails;
    // The first reply answers the request for a code, the second the first poll.
    ScriptedService service({ok(deviceCodeAnswer(c.expiresIn, "/device", page)), kIssued});
    std::string shown;
    auto token = deviceLogin(
        cancel, apiclient::New(service.origin(), ""), [&](std::string_view t) { shown += t; },
        c.openPage);
    ASSERT_TRUE(token.has_value()) << token.error().message();
    EXPECT_EQ(*token, "issued-token");
    const std::string full = service.origin() + page;
    // The whole output is compared, so the order of its parts counts as well. The address shown is
    // the complete one that already carries the code, not the plain "/device".
    EXPECT_EQ(shown, "Вход через браузер. Откройте страницу\n\n    " + full +
                         "\n\nи проверьте, что там тот же код: ABCD-EFGH\n" + c.waitingLine +
                         "Если в аккаунте включён второй фактор, на странице понадобится код из "
                         "приложения или код восстановления.\n"
                         "Токен «laptop» без срока: действует, пока его не отзовут, отозвать его "
                         "можно на странице " +
                         service.origin() + "/settings/tokens.\n");
    std::vector<std::string> expectedOpened;
    // The browser must receive the same full address that the user sees.
    for (const std::string& p : c.opened) expectedOpened.push_back(service.origin() + p);
    EXPECT_EQ(opened, expectedOpened);

    std::vector<nettest::Seen> seen = service.seen();
    ASSERT_GE(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/api/v1/auth/device/code");
    // The zeroed buffer and the size reduced by one keep the name terminated even if the system
    // call cuts it short.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_EQ(seen[0].body, fmt::format(R"({{"client_version":"{}","os":"{}","host":"{}"}})",
                                        buildVersion, buildOS(), host));
  }
}

TEST_F(LoginTest, DeviceLoginRefusesUnusablePagesAndShowsCodesSafely) {
  {
    // The plain address would be usable, but an unusable complete one ends the login instead of
    // falling back to it.
    ScriptedService service({ok(deviceCodeAnswer(900, "/device", "ftp://evil.test/x"))});
    auto token = deviceLogin(
        cancel, apiclient::New(service.origin(), ""), [](std::string_view) {}, true);
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().message(),
              "сервер прислал некорректный адрес подтверждения: \"ftp://evil.test/x\"");
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(service.seen().size(), 1u);  // no polling
  }
  {
    ScriptedService service(
        {ok(R"({"device_code":"d","user_code":"AB\u001b[2JCD","verification_uri":)"
            R"("https://x.test/dev","expires_in":60,"interval":1})"),
         kIssued});
    std::string shown;
    auto token = deviceLogin(
        cancel, apiclient::New(service.origin(), ""), [&](std::string_view t) { shown += t; },
        false);
    ASSERT_TRUE(token.has_value()) << token.error().message();
    // A raw ESC would let the service control the user's terminal, so it has to arrive as the
    // visible text "\x1b".
    EXPECT_THAT(shown, Not(HasSubstr("\x1b")));
    EXPECT_THAT(shown, HasSubstr("тот же код: AB\\x1b[2JCD\n"));
  }
}

TEST(VerificationURL, CompletesPathsAndAcceptsOnlyWebAddresses) {
  struct Case {
    std::string fromService;
    std::string want;        // empty: refused
    std::string shown = "";  // how a refusal quotes it, when not as sent
  };
  const std::string origin = "https://svc.test:8443";
  // A value starting with "/" is joined to the origin, port included. Anything else needs the http
  // or https scheme in any capitalisation, which comes out in lower case, and a host: three
  // slashes in a row leave the host empty and are refused. User information is refused too, and
  // the message masks it as "***".
  const std::vector<Case> cases = {
      {"/device", "https://svc.test:8443/device"},
      {"/device?user_code=AB-CD", "https://svc.test:8443/device?user_code=AB-CD"},
      {"https://other.test/confirm?c=1", "https://other.test/confirm?c=1"},
      {"HTTP://plain.example/device", "http://plain.example/device"},
      {"ftp://svc.test/device", ""},
      {"device", ""},
      {"https://", ""},
      {"https:///device", ""},
      {"https://user@evil.test@svc.test/device", "", "https://***@svc.test/device"},
      {"", ""},
      {"javascript:alert(1)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fromService);
    auto got = verificationURL(origin, c.fromService);
    if (c.want.empty()) {
      // The value is streamed only when the assertion fails, which is exactly when there is one to
      // read.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(), "сервер прислал некорректный адрес подтверждения: \"" +
                                           (c.shown.empty() ? c.fromService : c.shown) + "\"");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(TokenLifetime, ExpiryInLocalTimeOrNoExpiry) {
  ::setenv("TZ", "Europe/Moscow", 1);  // UTC+3 all year
  ::tzset();
  struct Case {
    apiclient::DeviceToken token;
    std::string want;
  };
  const std::string tail = "отозвать его можно на странице https://svc.test/settings/tokens.";
  // With the zone three hours ahead of UTC, 06:05 UTC is shown as 09:05. In the second case 23:30
  // at two hours behind UTC is 01:30 UTC on the next day, shown as 04:30, so the year changes too.
  // An expiry that does not parse reads like a missing one, and control characters in the name are
  // made visible.
  const std::vector<Case> cases = {
      {{"t", "laptop", "2026-10-01T06:05:00Z"},
       "Токен «laptop» действует до 01.10.2026 09:05, " + tail},
      {{"t", "laptop", "2026-12-31T23:30:00-02:00"},
       "Токен «laptop» действует до 01.01.2027 04:30, " + tail},
      {{"t", "laptop", ""}, "Токен «laptop» без срока: действует, пока его не отзовут, " + tail},
      {{"t", "laptop", "tomorrow"},
       "Токен «laptop» без срока: действует, пока его не отзовут, " + tail},
      {{"t", "evil\x1b[2J\nname", ""},
       "Токен «evil\\x1b[2J\\x0aname» без срока: действует, пока его не отзовут, " + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token.ExpiresAt);
    EXPECT_EQ(tokenLifetime(c.token, "https://svc.test"), c.want);
  }
  ::unsetenv("TZ");
  ::tzset();
}

TEST(ChooseLogin, OnlyTwoChoosesTheTokenPrompt) {
  struct Case {
    std::string input;
    bool browser;
  };
  // Only the first line counts, and after trimming it must be exactly "2", with or without a line
  // end. Hence "22" and an empty line followed by "2" both choose the browser, as does input that
  // ends at once.
  const std::vector<Case> cases = {
      {"2\n", false}, {"  2 \r\n", false}, {"2", false}, {"\n", true},    {"1\n", true},
      {"22\n", true}, {"токен\n", true},   {"", true},   {"\n2\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The inputs are a few bytes and fit into the pipe's buffer, so the write does not block
    // although nobody reads yet. The writing end is closed before the call, which lets the reader
    // see the end of input.
    ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()),
              static_cast<ssize_t>(c.input.size()));
    ::close(fds[1]);
    std::string shown;
    EXPECT_EQ(
        chooseLogin(base::Context::Background(), fds[0], [&](std::string_view t) { shown += t; }),
        c.browser);
    ::close(fds[0]);
    // The menu is the same for each answer, and an unknown one is not asked about again.
    EXPECT_EQ(shown,
              "Как войти?\n  1 — через браузер: подтвердить код в кабинете (Enter)\n  2 — вставить "
              "API-токен\nВыбор [1]: ");
  }
}

TEST(NonEmptyToken, TrimsAndRefusesEmpty) {
  EXPECT_EQ(nonEmptyToken(" \t tok-1 \r\n").value_or("?"), "tok-1");
  // Text made of nothing but white space counts as no token, so a blank line at the prompt gets
  // the same message as empty input.
  for (std::string_view empty : {"", " \n\t\r\n"}) {
    auto got = nonEmptyToken(empty);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "токен не задан");
  }
}

}  // namespace
}  // namespace quillmar::app
