// The tunnel manager with runners the tests script (refusals, first outcomes, counters, the ring,
// stopping) and with the real run loop against a service that is not there.

#include "mcplocal/tunnels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "support/socket.h"
#include "tunnelclient/rejected.h"
#include "tunnelclient/run.h"

namespace quillmar::mcplocal {
namespace {

using namespace std::chrono_literals;
using tunnelclient::Delivery;

// Times vary: every RFC 3339 text becomes T.
std::string timesMasked(const std::string& text) {
  // The quotes belong to the pattern, so a JSON string is masked when the whole of it is a
  // timestamp: "2023-11-14T22:13:20.5Z" becomes "T", while a time in any other shape stays and
  // fails the exact comparison. Being static, the pattern is built once, under the language's own
  // locking, as tests call this from several threads.
  static const std::regex time(
      R"re("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)")re");
  return std::regex_replace(text, time, "\"T\"");
}

// What a tool gave back: its JSON, or "error " and the toolError's JSON.
std::string shown(const base::Result<toolValue>& r) {
  // Only successful answers are masked; the text of an error is compared as it is.
  if (r) return timesMasked(r->json);
  // An error that carries no toolError shows its bare message, so a mismatch prints what came back
  // instead of dereferencing null.
  const toolError* te = toolErrorOf(r.error());
  return "error " + (te ? json::encode(*te) : r.error().message());
}

// The options each run was given, for the tests to look at and to drive the callbacks with.
class runs {
 public:
  // Runs go on after start has returned, so they are on threads other than the test's and the list
  // needs its lock.
  void add(const tunnelclient::Options& o) {
    std::lock_guard lock(mu_);
    seen_.push_back(o);
  }
  // Returns a copy, so the test can read the options and call their callbacks without holding the
  // lock. An index beyond the recorded runs throws from vector::at.
  tunnelclient::Options at(size_t i) {
    std::lock_guard lock(mu_);
    return seen_.at(i);
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  std::mutex mu_;
  std::vector<tunnelclient::Options> seen_;
};

// A manager as the server builds it, with a runner and credentials of the test's choosing.
struct managed {
  // A log size below 1 or a wait of zero or less is replaced, so a test can name just the option
  // it cares about: {.LogSize = 3} still waits 5 s. The allowlist result is dereferenced
  // unchecked, so the entries passed in must parse.
  explicit managed(TunnelRunner runner, Options o = {},
                   const std::vector<std::string>& allow = {"localhost:8080", "3000"}) {
    o.Version = "1.2.3";
    if (o.LogSize < 1) o.LogSize = 500;
    if (o.StartWait <= base::Duration::zero()) o.StartWait = 5s;
    o.Allow = *ParseAllowlist(allow);
    o.runTunnel = std::move(runner);
    // The callback holds this and is called from the tunnels' threads too, hence the lock; it also
    // means a managed must stay where it was built.
    o.Log = [this](std::string_view line) {
      std::lock_guard lock(mu);
      log += line;
      return base::Status();
    };
    // The lambda looks up creds at each call rather than copying it, so a test may replace t.creds
    // after construction.
    m = std::make_shared<tunnelManager>(root, logger(o.Log), o, [this] { return creds(); });
  }
  // Cancelling the root ends the waits of runs and calls, then stopAll waits for the tunnels. Both
  // must happen before the members go, because runs still write to log under mu, and before the
  // objects the runner refers to go, which is why tests declare those ahead of the managed.
  ~managed() {
    root.cancel();
    m->stopAll();
  }
  std::string start(std::string_view args, const base::Context& ctx = base::Context::Background()) {
    return shown(m->start(ctx, {std::string(args)}));
  }
  std::string stop(std::string_view args = "{}") {
    return shown(m->stop(base::Context::Background(), {std::string(args)}));
  }
  std::string status(std::string_view args = "{}") {
    return shown(m->status(base::Context::Background(), {std::string(args)}));
  }
  std::string logs(std::string_view args = "{}") {
    return shown(m->logs(base::Context::Background(), {std::string(args)}));
  }
  std::string logText() {
    std::lock_guard lock(mu);
    return log;
  }

  // Declared before m, as are creds, mu and log, so they are constructed before the manager that
  // is given them and destroyed after it.
  base::Context root = base::WithCancel(base::Context::Background());
  std::function<base::Result<Credentials>()> creds = [] {
    return base::Result<Credentials>(Credentials{"https://svc.test", "tok"});
  };
  std::mutex mu;
  std::string log;
  std::shared_ptr<tunnelManager> m;
};

// Records its options, announces a handshake and runs until stopped.
TunnelRunner connecting(runs& seen) {
  // Holds the recorder by reference, so it must outlive the manager.
  return [&seen](const base::Context& ctx, const tunnelclient::Output&, tunnelclient::Options o) {
    // Recorded before the handshake is announced: start answers on that announcement, so a test
    // can read seen.at(i) as soon as start returns.
    seen.add(o);
    o.Events.Connected();
    ctx.wait();
    // An empty error is a plain stop, as opposed to a failure.
    return base::Error();
  };
}

// Ends at once with `err`.
TunnelRunner ending(base::Error err) {
  return [err](const base::Context&, const tunnelclient::Output&, const tunnelclient::Options&) {
    return err;
  };
}

// Neither connects nor fails until stopped.
base::Error silent(const base::Context& ctx, const tunnelclient::Output&,
                   const tunnelclient::Options&) {
  // With no callback made, start has no outcome to answer with and its wait must end some other
  // way.
  ctx.wait();
  return {};
}

const std::string kArgsInvalid = R"(error {"reason":"mcp.arguments.invalid"})";

// The refusals come in a fixed order: arguments first, then the form of the target, then whether
// it is local, then the allowlist.
TEST(StartTunnel, ArgumentAndTargetRefusalsLeaveNothingBehind) {
  struct Case {
    std::string args, answer;
  };
  // Left without its closing brace on purpose: the real answer goes on with a hint, and the loop
  // below compares just the beginning. The entry given as "3000" is listed as localhost:3000.
  const std::string notAllowed =
      R"(error {"reason":"target.not_allowed","detail":"allowed local targets: localhost:8080, localhost:3000")";
  // example.com:3000 is not on the allowlist either, yet it answers target.not_local, which shows
  // that locality is judged first; localhost:3001 passes that check and fails on the list.
  const std::vector<Case> cases = {
      {R"({"endpoint":"ep","x":1})", kArgsInvalid},
      {R"({"endpoint":7})", kArgsInvalid},
      {"[]", kArgsInvalid},
      {R"({})", kArgsInvalid},
      {R"({"endpoint":"  "})", kArgsInvalid},
      {R"({"endpoint":"https://svc.test/t/"})", kArgsInvalid},
      {R"({"endpoint":"ep","host_header":"a\r\nX-Evil: 1"})", kArgsInvalid},
      {R"({"endpoint":"ep","host_header":"a\nb"})", kArgsInvalid},
      {R"({"endpoint":"ep","target":"localhost:3000"})", R"(error {"reason":"target.invalid"})"},
      {R"({"endpoint":"ep","target":"ftp://localhost:3000"})",
       R"(error {"reason":"target.invalid"})"},
      {R"({"endpoint":"ep","target":"http://example.com:3000"})",
       R"(error {"reason":"target.not_local"})"},
      {R"({"endpoint":"ep","target":"http://10.0.0.1:3000"})",
       R"(error {"reason":"target.not_local"})"},
      {R"({"endpoint":"ep","target":"http://localhost:3001"})", notAllowed},
  };
  runs seen;
  managed t(connecting(seen));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Cuts the answer to the length of the expected text, so a case holds a prefix; a shorter
    // answer is left whole and simply differs.
    EXPECT_EQ(t.start(c.args).substr(0, c.answer.size()), c.answer);
  }
  EXPECT_EQ(t.status(), R"({"tunnels":[]})");
  // No runner was called, so the refusals happen before a tunnel is launched.
  EXPECT_EQ(seen.count(), 0u);
}

TEST(StartTunnel, CredentialErrorsPassUnchanged) {
  runs seen;
  managed t(connecting(seen));
  // Replaces the default credentials after the manager was built, which works because the manager
  // asks for them at each start.
  t.creds = [] {
    return base::Result<Credentials>(base::fail(toolFailure("auth.required", {}, loginHint)));
  };
  EXPECT_EQ(
      t.start(R"({"endpoint":"ep"})"),
      R"(error {"reason":"auth.required","hint":"Ask the user to run 'quillmar login' in a terminal (or set QUILLMAR_TOKEN), then call the tool again."})");
  EXPECT_EQ(t.status(), R"({"tunnels":[]})");
}

TEST(StartTunnel, DefaultTargetIsTheFirstAllowedOneElseLocalhost3000) {
  runs seen;
  {
    // The inner scope ends this manager, and so its tunnel, before the second one is built around
    // the same recorder.
    managed t(connecting(seen));
    // The URL is reduced to its token, ep1, with the query dropped, and a target of blanks counts
    // as none, so the first allowed entry is taken.
    EXPECT_EQ(
        t.start(R"({"endpoint":"https://svc.test/t/ep1?x=1","target":" "})"),
        R"({"endpoint":"ep1","target":"http://localhost:8080","state":"connected","since":"T","connected_at":"T","forwarded":0,"failed":0})");
  }
  // With an empty allowlist the default falls to localhost:3000, but it is still checked against
  // the list and refused.
  managed t(connecting(seen), {}, {});
  EXPECT_EQ(
      t.start(R"({"endpoint":"ep1"})"),
      R"(error {"reason":"target.not_allowed","detail":"no local targets are allowed","hint":"Local targets are approved by the user, not by the assistant. Do not retry with another port. If the user wants localhost:3000, ask them to add \"--allow\", \"localhost:3000\" to the args of 'quillmar mcp' in the MCP client config (or \"localhost:3000\" to \"mcp_allow\" in the quillmar CLI config file) and restart the MCP server."})");
}

TEST(StartTunnel, TunnelOptionsAreLoopbackOnlyWithTheArguments) {
  runs seen;
  managed t(connecting(seen));
  EXPECT_EQ(
      t.start(R"({"endpoint":"ep","target":"http://127.0.0.1:3000/base","host_header":"app.local",)"
              R"("path_prefix":"/api","strip_prefix":"/hook","insecure":true})"),
      R"({"endpoint":"ep","target":"http://127.0.0.1:3000/base","host_header":"app.local","path_prefix":"/api",)"
      R"("strip_prefix":"/hook","state":"connected","since":"T","connected_at":"T","forwarded":0,"failed":0})");
  tunnelclient::Options o = seen.at(0);
  EXPECT_EQ(o.Server, "https://svc.test");
  EXPECT_EQ(o.Token, "tok");
  EXPECT_EQ(o.Endpoint, "ep");
  EXPECT_EQ(o.Target, "http://127.0.0.1:3000/base");
  // The host header travels as a rewrite of Host, strip_prefix as Strip and path_prefix as Add;
  // swapping the last two would change which path the target sees.
  EXPECT_EQ(o.Rewrite, (std::map<std::string, std::string>{{"Host", "app.local"}}));
  EXPECT_TRUE(o.Insecure);
  EXPECT_EQ(o.Strip, "/hook");
  EXPECT_EQ(o.Add, "/api");
  EXPECT_EQ(o.Version, "1.2.3");
  EXPECT_TRUE(o.LoopbackOnly);
  EXPECT_EQ(o.BodyMax, 0);
  EXPECT_NE(t.logText().find(
                " level=INFO msg=\"mcp: tunnel starting\" target=http://127.0.0.1:3000/base\n"),
            std::string::npos);
  // Seven characters are enough to tell success from refusal: an answer opens with {"endpo, an
  // error with the word error and a brace.
  EXPECT_EQ(t.start(R"({"endpoint":"ep2","target":"http://localhost:3000"})").substr(0, 7),
            "{\"endpo");  // no Host
  // A missing host_header must give no rewrite at all, not a Host with an empty value.
  EXPECT_TRUE(seen.at(1).Rewrite.empty());
}

TEST(StartTunnel, SameArgumentsAlreadyRunningOtherArgumentsRefused) {
  runs seen;
  managed t(connecting(seen));
  const std::string args =
      R"({"endpoint":"ep","target":"http://localhost:3000","host_header":"a"})";
  ASSERT_EQ(t.start(args).substr(0, 7), "{\"endpo");
  // Arguments are compared after normalising, so the URL form and the bare token ep are the same
  // tunnel, and the call reports the one already there.
  EXPECT_EQ(
      t.start(
          R"({"endpoint":"https://svc.test/t/ep","target":"http://localhost:3000","host_header":"a"})"),
      R"({"endpoint":"ep","target":"http://localhost:3000","host_header":"a","state":"connected","since":"T",)"
      R"("connected_at":"T","forwarded":0,"failed":0,"already_running":true})");
  EXPECT_EQ(t.start(R"({"endpoint":"ep","target":"http://localhost:3000","host_header":"b"})"),
            R"(error {"reason":"tunnel.already_running"})");
  // One differing field, here insecure, is enough to refuse; the running tunnel is neither changed
  // nor replaced.
  EXPECT_EQ(
      t.start(
          R"({"endpoint":"ep","target":"http://localhost:3000","host_header":"a","insecure":true})"),
      R"(error {"reason":"tunnel.already_running"})");
  EXPECT_EQ(seen.count(), 1u);
}

TEST(StartTunnel, TunnelsThatEndBeforeTheirFirstOutcome) {
  struct Case {
    std::string name;
    base::Error err;
    std::string answer, stopLog;
  };
  // A rejection keeps its own reason, any other error becomes tunnel.start_failed with its text as
  // detail, and an empty error answers mcp.cancelled and is logged with a dash as reason.
  const std::vector<Case> cases = {
      {"fatal refusal", tunnelclient::makeRejected("tunnel.disabled", false),
       R"(error {"reason":"tunnel.disabled"})", "reason=tunnel.disabled"},
      {"token refused", tunnelclient::makeRejected("auth.invalid_token", false),
       R"(error {"reason":"auth.invalid_token","hint":"Ask the user to run 'quillmar login' in a terminal (or set QUILLMAR_TOKEN), then call the tool again."})",
       "reason=auth.invalid_token"},
      {"unusable options", base::Error::New(R"(invalid server "x": want http(s)://host)"),
       R"(error {"reason":"tunnel.start_failed","detail":"invalid server \"x\": want http(s)://host"})",
       "reason=tunnel.start_failed"},
      {"stopped", {}, R"(error {"reason":"mcp.cancelled"})", "reason=-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    managed t(ending(c.err));
    EXPECT_EQ(t.start(R"({"endpoint":"ep"})"), c.answer);
    // A tunnel that ends before its first outcome is forgotten, unlike one that stops after
    // connecting.
    EXPECT_EQ(t.status(), R"({"tunnels":[]})");
    // Nothing waits here, so the stop line has to be in the log by the time start answers.
    EXPECT_NE(t.logText().find(" level=INFO msg=\"mcp: tunnel stopped\" " + c.stopLog + "\n"),
              std::string::npos)
        << t.logText();
  }
}

TEST(StartTunnel, ATunnelThatStopsLaterStaysVisibleAndCanBeStartedAgain) {
  std::atomic<int> run{0};
  managed t([&run](const base::Context& ctx, const tunnelclient::Output&,
                   tunnelclient::Options o) -> base::Error {
    o.Events.Connected();
    // The first run connects and then ends by itself; the second, after the restart, sees a count
    // of 1 and stays up.
    if (run++ == 0) return tunnelclient::makeRejected("endpoint.not_found", true);
    ctx.wait();
    return {};
  });
  EXPECT_EQ(t.start(R"({"endpoint":"ep"})").substr(0, 7), "{\"endpo");
  // The run ends some time after start has answered, so status is polled for up to 500 times 10
  // ms, about 5 s. On running out the loop just falls through and the comparison below shows the
  // actual state.
  for (int i = 0; i < 500 && t.status().find("stopped") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(
      t.status(),
      R"({"tunnels":[{"endpoint":"ep","target":"http://localhost:8080","state":"stopped",)"
      R"("since":"T","connected_at":"T","forwarded":0,"failed":0,"stop_reason":"endpoint.not_found"}]})");
  // A stopped entry does not count as running: another target is accepted, and the new tunnel
  // replaces it without the old stop_reason.
  EXPECT_EQ(
      t.start(R"({"endpoint":"ep","target":"http://localhost:3000"})"),
      R"({"endpoint":"ep","target":"http://localhost:3000","state":"connected","since":"T","connected_at":"T","forwarded":0,"failed":0})");
}

TEST(StartTunnel, WaitEndsWithTheWaitTimeOrTheCall) {
  managed t(silent, {.StartWait = 300ms});
  auto began = std::chrono::steady_clock::now();
  // Running out of wait time is not an error: the tunnel is reported as connecting, with no
  // connected_at.
  EXPECT_EQ(
      t.start(R"({"endpoint":"ep1"})"),
      R"({"endpoint":"ep1","target":"http://localhost:8080","state":"connecting","since":"T","forwarded":0,"failed":0})");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);

  base::Context call = base::WithCancel(base::Context::Background());
  // The copy of the context shares its cancellation. 100 ms is well inside the 300 ms wait, so the
  // call ends through the cancel and not through the timeout.
  std::thread cancel([call] {
    std::this_thread::sleep_for(100ms);
    call.cancel();
  });
  EXPECT_EQ(t.start(R"({"endpoint":"ep2"})", call), R"(error {"reason":"mcp.cancelled"})");
  cancel.join();
  EXPECT_NE(
      t.status().find(R"({"endpoint":"ep2","target":"http://localhost:8080","state":"connecting")"),
      std::string::npos);  // it keeps running
}

TEST(StartTunnel, UnreachableServiceAnswersAtOnceReconnecting) {
  std::string server = "http://127.0.0.1:" + std::to_string(testsupport::freePort());

  // The wait is set to 10 s and the answer must come within 5 s, so a pass means that the first
  // lost connection itself ended the wait.
  managed t(tunnelclient::Run, {.StartWait = 10s});
  t.creds = [server] { return base::Result<Credentials>(Credentials{server, "tok"}); };
  auto began = std::chrono::steady_clock::now();
  std::string answer = t.start(R"({"endpoint":"ep"})");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_NE(
      answer.find(R"("state":"reconnecting","since":"T","forwarded":0,"failed":0,"last_error":")"),
      std::string::npos)
      << answer;
  EXPECT_NE(answer.find("refused"), std::string::npos) << answer;
  EXPECT_EQ(t.stop(), R"({"stopped":["ep"]})");
  // The text is matched as Run writes it, in Russian, so rewording that message breaks this check.
  EXPECT_NE(t.logText().find("переподключение через"), std::string::npos)
      << t.logText();  // Run's own lines
}

TEST(StopTunnel, OneAllSortedAndUnknown) {
  runs seen;
  managed t(connecting(seen));
  EXPECT_EQ(t.stop(), R"({"stopped":[]})");
  // Started out of order and in mixed case, so that the sorted answers below cannot come from the
  // starting order.
  for (std::string ep : {"b", "C", "a", "a2"})
    ASSERT_EQ(t.start(R"({"endpoint":")" + ep + R"("})").substr(0, 7), "{\"endpo");
  EXPECT_EQ(t.stop(R"({"endpoint":"https://svc.test/t/a2"})"), R"({"stopped":["a2"]})");
  // Naming an endpoint that has no tunnel is an error, while stopping all when there are none
  // gives an empty list.
  EXPECT_EQ(t.stop(R"({"endpoint":"a2"})"), R"(error {"reason":"tunnel.not_found"})");
  EXPECT_EQ(t.stop(R"({"endpoint":"a","x":1})"), kArgsInvalid);
  EXPECT_EQ(t.status(R"({"endpoint":"a"})"), kArgsInvalid);
  std::string status = t.status();
  // The order is by byte value, so the capital C (67) comes before the small a (97).
  EXPECT_LT(status.find(R"("endpoint":"C")"), status.find(R"("endpoint":"a")"));
  EXPECT_LT(status.find(R"("endpoint":"a")"), status.find(R"("endpoint":"b")"));
  EXPECT_EQ(t.stop(), R"({"stopped":["C","a","b"]})");
  EXPECT_EQ(t.status(), R"({"tunnels":[]})");
  // A JSON null counts as no arguments, the same as an empty object.
  EXPECT_EQ(t.stop("null"), R"({"stopped":[]})");
}

// Deliveries as the run loop reports them: 502 is an answer, a refused connection a failure.
TEST(TunnelLogs, CountersLastErrorAndTheRing) {
  runs seen;
  managed t(connecting(seen), {.LogSize = 3});
  ASSERT_EQ(t.start(R"({"endpoint":"ep1"})").substr(0, 7), "{\"endpo");
  ASSERT_EQ(t.start(R"({"endpoint":"ep2","target":"http://localhost:3000"})").substr(0, 7),
            "{\"endpo");
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  // Run numbers follow the starts, as each start returned before the next was made: 0 is ep1 and 1
  // is ep2. The copied options still report to their own tunnel.
  auto deliver = [&](size_t run, Delivery d) { seen.at(run).Events.Delivered(d); };
  deliver(0, {at, "d1", "POST", "/one", 200, "", "", 1500us});
  deliver(1, {at, "d2", "GET", "/two?a=1", 0, "target.unreachable", "connect: connection refused",
              12'999us});
  deliver(0, {at, "d3", "PUT", "/three", 502, "", "", 3ms});
  deliver(1, {at, "d4", "GET", "/four", 0, "target.timeout", "deadline", 30s});
  deliver(0, {at, "d5", "POST", "/five", 201, "", "", 0ms});

  // Five deliveries into three places leave d5, d4 and d3, newest first. A status of 0 is left
  // out, a duration of 0 is not, and 30 s is written as 30000.
  EXPECT_EQ(
      t.logs(),
      R"({"items":[{"time":"T","endpoint":"ep1","method":"POST","path":"/five","status":201,"duration_ms":0},)"
      R"({"time":"T","endpoint":"ep2","method":"GET","path":"/four","error":"target.timeout","detail":"deadline","duration_ms":30000},)"
      R"({"time":"T","endpoint":"ep1","method":"PUT","path":"/three","status":502,"duration_ms":3}],"capacity":3})");
  // Filtering works on what the ring still holds: d2 was also ep2's, but d4 and d5 have pushed the
  // oldest two out.
  EXPECT_EQ(
      t.logs(R"({"endpoint":"https://svc.test/t/ep2"})"),
      R"({"items":[{"time":"T","endpoint":"ep2","method":"GET","path":"/four","error":"target.timeout","detail":"deadline","duration_ms":30000}],"capacity":3})");
  EXPECT_EQ(
      t.logs(R"({"limit":1})"),
      R"({"items":[{"time":"T","endpoint":"ep1","method":"POST","path":"/five","status":201,"duration_ms":0}],"capacity":3})");
  // A limit of 0 means the default and not an empty list; negative, fractional and quoted numbers
  // are refused.
  EXPECT_EQ(t.logs(R"({"limit":0})"), t.logs());
  EXPECT_EQ(t.logs(R"({"endpoint":"nope"})"), R"({"items":[],"capacity":3})");
  EXPECT_EQ(t.logs(R"({"limit":-1})"), kArgsInvalid);
  EXPECT_EQ(t.logs(R"({"limit":1.5})"), kArgsInvalid);
  EXPECT_EQ(t.logs(R"({"limit":"2"})"), kArgsInvalid);

  // The counters are kept apart from the ring: ep1 has 3 forwarded (d1, d3, d5) though d1 is no
  // longer listed, and the 502 of d3 counts as forwarded because the target did answer.
  std::string status = t.status();
  EXPECT_NE(
      status.find(
          R"("endpoint":"ep1","target":"http://localhost:8080","state":"connected","since":"T","connected_at":"T","forwarded":3,"failed":0})"),
      std::string::npos)
      << status;
  EXPECT_NE(
      status.find(
          R"("endpoint":"ep2","target":"http://localhost:3000","state":"connected","since":"T","connected_at":"T","forwarded":0,"failed":2,"last_error":"target.timeout"})"),
      std::string::npos)
      << status;
  // Losing the connection puts its own text in last_error in place of the delivery's reason code,
  // and leaves connected_at and the counters alone.
  seen.at(1).Events.Lost(base::Error::New("read: connection reset"));
  EXPECT_NE(
      t.status().find(
          R"("state":"reconnecting","since":"T","connected_at":"T","forwarded":0,"failed":2,"last_error":"read: connection reset")"),
      std::string::npos);
}

TEST(TunnelLogs, TimesInTheLocalOffset) {
  runs seen;
  managed t(connecting(seen));
  ASSERT_EQ(t.start(R"({"endpoint":"ep"})").substr(0, 7), "{\"endpo");
  // Half a second past the whole second, so that the fraction appears in the text.
  auto at =
      std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'500'000'000));
  seen.at(0).Events.Delivered({at, "d", "GET", "/", 200, "", "", 0ms});
  // Asks the manager directly, since t.logs() would mask the very time under test.
  json::Value v = *json::parse(t.m->logs(base::Context::Background(), {"{}"})->json);
  std::string time = *v.find("items")->asArray()->at(0).find("time")->asString();
  // 2023-11-14T22:13:20.5Z in whatever offset this machine has; trailing zeros dropped
  EXPECT_TRUE(
      std::regex_match(time, std::regex(R"(2023-11-1[45]T\d\d:\d\d:20\.5(Z|[+-]\d\d:\d\d))")))
      << time;
}

// Tunnels started and stopped from many calls while deliveries run, and the server's shutdown
// in its order: the root cancelled while calls still run, then stopAll once they are done.
// Meant for ThreadSanitizer.
TEST(Manager, ConcurrentStartsStopsDeliveriesAndShutdown) {
  managed t(
      [](const base::Context& ctx, const tunnelclient::Output& out,
         tunnelclient::Options o) -> base::Error {
        o.Events.Connected();
        for (int i = 0; !ctx.done(); ++i) {
          // Every third delivery, from the first on, is a failure with status 0; the others are
          // answers with 200.
          o.Events.Delivered({std::chrono::system_clock::now(), "d", "POST", "/", i % 3 ? 200 : 0,
                              i % 3 ? "" : "target.unreachable", "", 1ms});
          // True for i = 0 as well, so even a short run loses its connection once, writes a line
          // and reconnects.
          if (i % 50 == 0) {
            o.Events.Lost(base::Error::New("lost"));
            out("a line\n");
            o.Events.Connected();
          }
          std::this_thread::yield();
        }
        return {};
      },
      {.LogSize = 16});
  std::vector<std::thread> callers;
  std::atomic<bool> stop{false};
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&t, &stop, c] {
      for (int i = 0; !stop; ++i) {
        // The endpoint repeats every 3 steps and the action every 4, so over 12 steps each caller
        // tries every action on every endpoint, and the callers collide on the same three names.
        std::string ep = "ep" + std::to_string((c + i) % 3);
        switch (i % 4) {
          case 0:
            (void)t.start(R"({"endpoint":")" + ep + R"("})", base::WithCancel(t.root));
            break;
          case 1:
            (void)t.logs(R"({"limit":5})");
            break;
          case 2:
            (void)t.status();
            break;
          default:
            (void)t.stop(R"({"endpoint":")" + ep + R"("})");
            break;
        }
      }
    });
  }
  std::this_thread::sleep_for(500ms);
  // The callers go on for another 50 ms after this, so starts and stops also meet a root that is
  // already cancelled.
  t.root.cancel();
  std::this_thread::sleep_for(50ms);
  stop = true;
  // No call may be running any more when stopAll begins, or a late start could add a tunnel behind
  // it.
  for (auto& c : callers) c.join();
  // The destructor cancels and stops once more, so both have to bear being repeated.
  t.m->stopAll();
  EXPECT_EQ(t.status(), R"({"tunnels":[]})");
}

}  // namespace
}  // namespace quillmar::mcplocal
