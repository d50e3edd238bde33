/*
 * Checks forwarding from both ends: test servers record the request that reached them, and the
 * answer frame shows what goes back to the service. Most tests walk a table of cases, building
 * each frame with requestFrame and sending it through testing::forwardAndWait with a client from
 * tunnelTargetClient. Prefix rewriting, the delivery line and the delivery record are called
 * directly, without a server. Where a server is shared by several cases, the last entry of seen()
 * is the request of the current case, so the cases have to run one after another.
 */
#include "tunnelclient/forward.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "net/testserver.h"
#include "targetnet/targetnet.h"
#include "tunnelclient/testserver_test.h"

namespace quillmar::tunnelclient {
namespace {

using namespace std::chrono_literals;
using nettest::reply;

// The delivery ID is the same in every frame and longer than eight characters, so tests can expect
// it back in full in the answers and cut to "d1f0a9c2" in the delivery line.
wire::Frame requestFrame(std::string method, std::string path, std::string query = "",
                         std::vector<wire::Pair> headers = {}, std::string body = "") {
  return {.Type = "request",
          .DeliveryID = "d1f0a9c2-77",
          .Method = std::move(method),
          .Path = std::move(path),
          .Query = std::move(query),
          .Headers = std::move(headers),
          .Body = std::move(body)};
}

// Built anew on each call, with the same arguments as the client in the nginx tests, so no two
// cases share a client object.
net::HttpClient tunnelTargetClient() {
  return targetnet::Client(base::Duration{}, 0, false, false);
}

// "/apiary" stays whole because Strip "/api" only matches at a segment boundary. Stripping "/api"
// from "/api" leaves "/" rather than an empty path, hence "/v2/" once "/v2" is added. Strip "/" is
// empty after its trailing slash is ignored, so it removes nothing.
TEST(ForwardTest, ApplyPrefixes) {
  struct Case {
    std::string strip, add, path, want;
  };
  for (const Case& c : std::vector<Case>{
           {"/api", "", "/api", "/"},
           {"/api", "", "/api/users", "/users"},
           {"/api", "", "/apiary", "/apiary"},
           {"/api/", "", "/api", "/"},
           {"/api/", "", "/api/users", "/users"},
           {"/api/", "", "/apiary", "/apiary"},
           {"/", "", "/users", "/users"},
           {"", "/v2/", "/users", "/v2/users"},
           {"", "/v2", "/users", "/v2/users"},
           {"/api", "/v2/", "/api/users", "/v2/users"},
           {"/api", "/v2", "/api", "/v2/"},
       }) {
    Options o{.Strip = c.strip, .Add = c.add};
    EXPECT_EQ(applyPrefixes(c.path, o), c.want) << c.strip << " " << c.add << " " << c.path;
  }
}

// The request line is the target's base path, then the rewritten path, then the delivery's query;
// a query on the target is dropped. The delivered path counts as plain text: in "/a b/ü?#%" the
// "ü" becomes its UTF-8 bytes %C3%BC, and "?", "#" and "%" are escaped so that they cannot start a
// query or fragment. The target's "%20" is already escaped and must not turn into "%2520".
TEST(ForwardTest, RequestLineFromTargetPrefixesAndQuery) {
  nettest::TestServer server([](const nettest::Seen&) { return reply(200, "ok"); });
  std::string origin = server.url();
  struct Case {
    std::string target, strip, add, path, query, want;
  };
  for (const Case& c : std::vector<Case>{
           {origin + "/base/", "", "", "/x", "", "/base/x"},
           {origin + "/base", "", "", "/x", "", "/base/x"},
           {origin, "", "", "/x", "", "/x"},
           {origin + "/", "", "", "/x", "a=1&b=2", "/x?a=1&b=2"},
           {origin + "/?drop=me", "", "", "/x", "", "/x"},
           {origin + "/?drop=me", "", "", "/x", "keep=1", "/x?keep=1"},
           {origin, "/api", "/v2/", "/api/users", "", "/v2/users"},
           {origin + "/my%20base/", "", "", "/a b/ü?#%", "", "/my%20base/a%20b/%C3%BC%3F%23%25"},
       }) {
    Options o{.Strip = c.strip, .Add = c.add, .BodyMax = 1024};
    wire::Frame answer =
        testing::forwardAndWait(base::Context::Background(), c.target, tunnelTargetClient(), o,
                                requestFrame("GET", c.path, c.query));
    EXPECT_EQ(answer.Type, "response") << c.target << " " << c.path << ": " << answer.Message;
    // Calling back() on an empty list is undefined, so a case where nothing arrived has to stop
    // here.
    ASSERT_FALSE(server.seen().empty());
    EXPECT_EQ(server.seen().back().target, c.want) << c.target << " " << c.path;
  }
}

TEST(ForwardTest, HeadersHostAndRewrites) {
  nettest::TestServer server([](const nettest::Seen&) {
    // Two spellings of one name: the answer frame must hold both values, in order, under the
    // single spelling "X-Answer".
    return reply(200, "ok", {{"x-answer", "1"}, {"X-ANSWER", "2"}});
  });
  struct Case {
    std::string name;
    std::vector<wire::Pair> delivered;
    std::map<std::string, std::string> rewrite;
    std::string wantHost;
    std::vector<std::pair<std::string, std::string>> wantHeaders;  // in order, among those seen
  };
  // The Host a target sees when neither the delivery nor a rewrite names one.
  std::string plainHost = "127.0.0.1:" + std::to_string(server.port());
  // Header names match whatever their case: the rewrite of "x-id" removes both "X-Id: 1" and
  // "x-id: 2" and leaves one "X-Id: 7", and "HOST" overrides the delivered "host". In the last
  // case a forwarded Content-Length of 999 would leave the target waiting for 994 bytes that never
  // come, as the body has five.
  for (const Case& c : std::vector<Case>{
           {"delivered host, rewrite replaces all values",
            {{"Host", "public-name"}, {"X-Id", "1"}, {"x-id", "2"}},
            {{"x-id", "7"}},
            "public-name",
            {{"X-Id", "7"}}},
           {"rewrite of host wins",
            {{"host", "public-name"}},
            {{"HOST", "rewritten"}},
            "rewritten",
            {}},
           {"repeated names keep order",
            {{"x-multi", "a"}, {"X-MULTI", "b"}, {"x-multi", "c"}},
            {},
            plainHost,
            {{"X-Multi", "a"}, {"X-Multi", "b"}, {"X-Multi", "c"}}},
           {"client-owned framing headers dropped",
            {{"Content-Length", "999"}, {"Transfer-Encoding", "chunked"}},
            {},
            plainHost,
            {}},
       }) {
    Options o{.Rewrite = c.rewrite, .BodyMax = 1024};
    wire::Frame answer =
        testing::forwardAndWait(base::Context::Background(), server.url(), tunnelTargetClient(), o,
                                requestFrame("POST", "/h", "", c.delivered, "body!"));
    ASSERT_EQ(answer.Type, "response") << c.name << ": " << answer.Message;
    nettest::Seen seen = server.seen().back();
    EXPECT_EQ(seen.header("Host"), c.wantHost) << c.name;
    EXPECT_EQ(seen.body, "body!") << c.name;
    // The length of "body!", worked out from the body itself and not taken from the delivery.
    EXPECT_EQ(seen.header("Content-Length"), "5") << c.name;
    EXPECT_EQ(seen.header("Transfer-Encoding"), "") << c.name;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [k, v] : seen.headers) {
      // Leaves out the headers that the client adds on its own. The match is case-sensitive, so a
      // name arriving as "x-multi" would be missing from `got` and fail the comparison.
      if (k.starts_with("X-")) got.emplace_back(k, v);
    }
    EXPECT_EQ(got, c.wantHeaders) << c.name;
    std::vector<wire::Pair> answers;
    for (const auto& p : answer.Headers) {
      if (p.Name == "X-Answer") answers.push_back(p);
    }
    EXPECT_EQ(answers, (std::vector<wire::Pair>{{"X-Answer", "1"}, {"X-Answer", "2"}})) << c.name;
  }
}

// BodyMax is inclusive: with a limit of 1000, a body of 1000 bytes is passed on and one of 1001 is
// refused.
TEST(ForwardTest, MethodsAndBodyLimit) {
  nettest::TestServer server([](const nettest::Seen& seen) {
    if (seen.target == "/big") return reply(200, std::string(1000, 'b'));
    if (seen.target == "/bigger") return reply(200, std::string(1001, 'b'));
    if (seen.target == "/bad") return reply(502, "upstream down");
    return reply(200, "");
  });
  Options o{.BodyMax = 1000};
  auto send = [&](std::string method, std::string path) {
    return testing::forwardAndWait(base::Context::Background(), server.url(), tunnelTargetClient(),
                                   o, requestFrame(method, path));
  };

  // An empty method in the frame is sent as GET.
  wire::Frame empty = send("", "/empty");
  EXPECT_EQ(empty.Type, "response");
  EXPECT_EQ(server.seen().back().method, "GET");
  EXPECT_TRUE(empty.Body.empty());
  // An empty body is left out of the encoded frame altogether, not written as an empty string.
  EXPECT_EQ(wire::Encode(empty).find("\"body\""), std::string::npos);

  // Counted before and after, to show that an invalid method is answered without any request being
  // sent.
  size_t before = server.seen().size();
  wire::Frame bad = send("BAD METHOD", "/x");
  EXPECT_EQ(bad, (wire::Frame{.Type = "error",
                              .DeliveryID = "d1f0a9c2-77",
                              .Reason = "target.bad_request",
                              .Message = R"(invalid method "BAD METHOD")"}));
  EXPECT_EQ(server.seen().size(), before);

  wire::Frame exact = send("GET", "/big");
  EXPECT_EQ(exact.Type, "response");
  EXPECT_EQ(exact.Body.size(), 1000u);

  wire::Frame over = send("GET", "/bigger");
  // Comparing whole frames also shows that no status, header or part of the body comes along with
  // the error.
  EXPECT_EQ(over, (wire::Frame{.Type = "error",
                               .DeliveryID = "d1f0a9c2-77",
                               .Reason = "target.body_too_large",
                               .Message = "target body exceeds 1000 bytes"}));

  // A 502 from the target is still its answer, so it goes back as a "response"; "error" frames are
  // for deliveries that got no usable answer.
  wire::Frame upstream = send("DELETE", "/bad");
  EXPECT_EQ(upstream.Type, "response");
  EXPECT_EQ(upstream.Status, 502);
  EXPECT_EQ(upstream.Body, "upstream down");
  EXPECT_EQ(server.seen().back().method, "DELETE");
}

// A frame from a hostile service names another place or adds header lines: the delivery is
// answered target.bad_request and nothing reaches any target.
TEST(ForwardTest, HostileFramesReachNoTarget) {
  nettest::TestServer target([](const nettest::Seen&) { return reply(200, "ok"); });
  // Its port is written into some of the frames, so a request led away from the target would be
  // recorded here instead of vanishing.
  nettest::TestServer elsewhere([](const nettest::Seen&) { return reply(200, "elsewhere"); });
  std::string other = "127.0.0.1:" + std::to_string(elsewhere.port());
  struct Case {
    std::string name;
    wire::Frame frame;
    Options options;
  };
  const std::vector<Case> cases = {
      {"path naming another port", requestFrame("POST", "@" + other + "/x"), {}},
      {"path naming another host", requestFrame("POST", "@evil.example/y"), {}},
      {"path without a slash", requestFrame("POST", "x"), {}},
      {"path with a line break", requestFrame("POST", "/x\r\nInjected: 1"), {}},
      {"query with a fragment", requestFrame("POST", "/x", "a=1#@" + other), {}},
      {"header value with a line break",
       requestFrame("POST", "/x", "", {{"X-A", "a\r\nInjected: 1"}}),
       {}},
      {"header name that is no token", requestFrame("POST", "/x", "", {{"X-A: 1\r\nB", "2"}}), {}},
      {"host value with a line break",
       requestFrame("POST", "/x", "", {{"Host", "h\r\nInjected: 1"}}),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = c.options;
    o.BodyMax = 1024;
    wire::Frame answer = testing::forwardAndWait(base::Context::Background(), target.url(),
                                                 tunnelTargetClient(), o, c.frame);
    EXPECT_EQ(answer.Type, "error");
    EXPECT_EQ(answer.Reason, "target.bad_request") << answer.Message;
    EXPECT_EQ(answer.DeliveryID, "d1f0a9c2-77");
  }
  // Looked at after the loop, so a single request from any of the cases fails the test.
  EXPECT_TRUE(target.seen().empty());
  EXPECT_TRUE(elsewhere.seen().empty());

  // A path that only looks like an authority stays a path on the target.
  wire::Frame kept =
      testing::forwardAndWait(base::Context::Background(), target.url(), tunnelTargetClient(),
                              Options{.BodyMax = 1024}, requestFrame("POST", "/@" + other + "/x"));
  EXPECT_EQ(kept.Type, "response") << kept.Message;
  // Exactly one, since no earlier case reached the target; behind the leading slash the "@" is an
  // ordinary path character and arrives unescaped.
  ASSERT_EQ(target.seen().size(), 1u);
  EXPECT_EQ(target.seen().back().target, "/@" + other + "/x");
  EXPECT_TRUE(elsewhere.seen().empty());
}

// Three ways to get no answer, each with its own reason: nobody listens, the limit runs out, or
// the serving context is cancelled.
TEST(ForwardTest, FailuresBecomeReasons) {
  nettest::TestServer slow([](const nettest::Seen&) {
    nettest::Reply r;
    r.hang = true;
    return r;
  });
  // Taken from a server that is destroyed at the end of the block, which gives a port number that
  // was valid a moment ago and no longer has a listener.
  int closedPort;
  {
    nettest::TestServer gone([](const nettest::Seen&) { return reply(200, ""); });
    closedPort = gone.port();
  }
  // Short, so that the timeout case takes about 200 ms instead of the default limit.
  Options limited{.BodyMax = 100, .TargetTimeout = 200ms};

  wire::Frame refused = testing::forwardAndWait(
      base::Context::Background(), "http://127.0.0.1:" + std::to_string(closedPort),
      tunnelTargetClient(), limited, requestFrame("GET", "/"));
  EXPECT_EQ(refused.Type, "error");
  EXPECT_EQ(refused.Reason, "target.unreachable") << refused.Message;
  EXPECT_FALSE(refused.Message.empty());

  wire::Frame timeout =
      testing::forwardAndWait(base::Context::Background(), slow.url(), tunnelTargetClient(),
                              limited, requestFrame("GET", "/"));
  EXPECT_EQ(timeout.Reason, "target.timeout") << timeout.Message;

  base::Context serving = base::WithCancel(base::Context::Background());
  // forwardAndWait blocks this thread, so the cancel has to come from another one, 100 ms later.
  std::thread stop([&] {
    std::this_thread::sleep_for(100ms);
    serving.cancel();
  });
  // The limit is far beyond the 100 ms cancel, so only the cancel can end the request; with a
  // short one, either reason might win.
  Options patient{.BodyMax = 100, .TargetTimeout = 30s};
  wire::Frame cancelled = testing::forwardAndWait(serving, slow.url(), tunnelTargetClient(),
                                                  patient, requestFrame("GET", "/"));
  // Destroying a thread that is still joinable terminates the program, so no ASSERT, which returns
  // early, may stand between its start and this line.
  stop.join();
  EXPECT_EQ(cancelled.Reason, "target.cancelled") << cancelled.Message;
  EXPECT_EQ(cancelled.DeliveryID, "d1f0a9c2-77");
}

TEST(ForwardTest, LogDeliveryWritesOneLine) {
  struct Case {
    std::string name;
    wire::Frame request, answer;
    base::Duration elapsed;
    std::string wantAfterTime;
  };
  // Times under a second are rounded to whole milliseconds, 12.3 to 12 and 2.6 to 3, and 1500 ms
  // is shown as 1.5s. "POST" is padded to seven columns before the separating space, while the
  // eight letters of "PROPFIND" are kept whole. The line break and the escape byte come out as the
  // visible text \x0a and \x1b, so a path can neither split the line nor steer the terminal.
  for (const Case& c : std::vector<Case>{
           {"response",
            requestFrame("POST", "/hook", "x=1"),
            {.Type = "response", .Status = 200},
            12300us,
            " d1f0a9c2 POST    /hook?x=1 → 200 (12ms)\n"},
           {"error",
            requestFrame("GET", "/health"),
            {.Type = "error", .Reason = "target.unreachable"},
            2600us,
            " d1f0a9c2 GET     /health → target.unreachable (3ms)\n"},
           {"long method, unsafe path",
            requestFrame("PROPFIND", "/a\nb\x1b[2J"),
            {.Type = "response", .Status = 207},
            1500ms,
            " d1f0a9c2 PROPFIND /a\\x0ab\\x1b[2J → 207 (1.5s)\n"},
       }) {
    std::vector<std::string> lines;
    // Collects every call separately, so the size check below also proves that the line left in
    // one write.
    logDelivery([&](std::string_view line) { lines.emplace_back(line); }, c.elapsed, c.request,
                c.answer);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // The time of day differs from run to run, so only its shape is checked; everything after the
    // first eight characters must match exactly.
    EXPECT_TRUE(std::regex_match(lines[0].substr(0, 8), std::regex(R"(\d\d:\d\d:\d\d)")))
        << lines[0];
    EXPECT_EQ(lines[0].substr(8), c.wantAfterTime) << c.name;
  }
}

// The record joins path and query with "?" and keeps the full delivery ID. A delivery that failed
// has status 0 and a reason, one that was answered has a status and an empty reason, so either
// field tells them apart.
TEST(ForwardTest, DeliveryRecord) {
  auto at = std::chrono::system_clock::now();
  Delivery ok =
      makeDelivery(at, 5ms, requestFrame("GET", "/p", "q=1"), {.Type = "response", .Status = 201});
  EXPECT_EQ(ok.ID, "d1f0a9c2-77");
  EXPECT_EQ(ok.Path, "/p?q=1");
  EXPECT_EQ(ok.Status, 201);
  EXPECT_EQ(ok.Reason, "");
  Delivery failed = makeDelivery(at, 5ms, requestFrame("GET", "/p"),
                                 {.Type = "error", .Reason = "target.timeout", .Message = "slow"});
  EXPECT_EQ(failed.Status, 0);
  EXPECT_EQ(failed.Reason, "target.timeout");
  EXPECT_EQ(failed.Message, "slow");
  EXPECT_EQ(failed.Duration, 5ms);
  EXPECT_EQ(failed.At, at);
}

}  // namespace
}  // namespace quillmar::tunnelclient
