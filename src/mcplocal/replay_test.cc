// replay_request's steps and the remote tools' failure mapping, in process.
#include <gtest/gtest.h>

#include <functional>

#include "apiclient/apierror.h"
#include "apiclient/mcp.h"
#include "base/base64.h"
#include "mcplocal/server.h"
#include "net/servernet.h"
#include "targetnet/targetnet.h"

namespace quillmar::mcplocal {
namespace {

const std::string kInvalid = "mcp.arguments.invalid";

// The record the cases start from. Names are lower-case, x-trace appears twice, and the first four
// headers are ones a replay leaves out, so a plain replay shows canonical names, kept repeats and
// dropped headers at once.
apiclient::Request stored() {
  apiclient::Request r;
  r.Method = "POST";
  r.Path = "/hook";
  r.QueryRaw = "a=1";
  r.Headers = std::vector<apiclient::Pair>{{"host", "sender.example"},
                                           {"connection", "keep-alive"},
                                           {"accept-encoding", "gzip"},
                                           {"content-length", "2"},
                                           {"x-trace", "one"},
                                           {"x-trace", "two"},
                                           {"content-type", "application/json"}};
  r.BodyBase64 = base::base64::encode("{}");
  return r;
}

std::string headersText(const net::Headers& headers) {
  std::string out;
  for (const net::Header& h : headers) out += h.name + ": " + h.value + "\n";
  return out;
}

// The outgoing request for the target http://localhost:3000/api/ and the stored request above.
TEST(Replay, BuildReplay) {
  // A case with a reason expects a refusal and leaves the fields between empty, as they are not
  // compared; without a reason the four fields describe the request.
  struct Case {
    std::string name;
    replayOverrides o;
    std::string method, url, body, headers, reason = "";
  };
  const std::string copied = "X-Trace: one\nX-Trace: two\nContent-Type: application/json\n";
  // In the case that replaces, adds and removes headers, the map yields " x-new " first, then
  // Content-Type, then x-trace. So X-New is added first, and X-Trace lands behind it because both
  // stored ones are removed before the new one is appended. Values holding a NUL are built with
  // their length, since a plain literal would end at the first NUL.
  const std::vector<Case> cases = {
      {"stored as it is", {}, "POST", "http://localhost:3000/api/hook?a=1", "{}", copied},
      {"method trimmed and upper-cased",
       {.method = " patch\t"},
       "PATCH",
       "http://localhost:3000/api/hook?a=1",
       "{}",
       copied},
      {"method with a space", {.method = "GE T"}, "", "", "", "", kInvalid},
      {"method with a slash", {.method = "a/b"}, "", "", "", "", kInvalid},
      {"path with a query",
       {.path = "/x?y=1"},
       "POST",
       "http://localhost:3000/api/x?y=1",
       "{}",
       copied},
      {"path without a query drops the stored one",
       {.path = "/x"},
       "POST",
       "http://localhost:3000/api/x",
       "{}",
       copied},
      {"path without a leading slash", {.path = "api/x"}, "", "", "", "", kInvalid},
      {"text body",
       {.body = "héllo"},
       "POST",
       "http://localhost:3000/api/hook?a=1",
       "héllo",
       copied},
      {"base64 body",
       {.bodyBase64 = base::base64::encode(std::string("\x89PNG\0", 5))},
       "POST",
       "http://localhost:3000/api/hook?a=1",
       std::string("\x89PNG\0", 5),
       copied},
      {"bad base64 body", {.bodyBase64 = "%%%"}, "", "", "", "", kInvalid},
      {"header replaced, added and removed",
       {.headers = {{"x-trace", "three"}, {" x-new ", "v"}, {"Content-Type", ""}}},
       "POST",
       "http://localhost:3000/api/hook?a=1",
       "{}",
       "X-New: v\nX-Trace: three\n"},
      {"host set",
       {.headers = {{"HOST", "app.test"}}},
       "POST",
       "http://localhost:3000/api/hook?a=1",
       "{}",
       copied + "Host: app.test\n"},
      {"host empty: the URL's",
       {.headers = {{"host", ""}}},
       "POST",
       "http://localhost:3000/api/hook?a=1",
       "{}",
       copied},
      {"Content-Length", {.headers = {{"Content-Length", "5"}}}, "", "", "", "", kInvalid},
      {"Transfer-Encoding",
       {.headers = {{"transfer-encoding", "chunked"}}},
       "",
       "",
       "",
       "",
       kInvalid},
      {"value with a line feed", {.headers = {{"X-A", "a\nB: c"}}}, "", "", "", "", kInvalid},
      {"value with a NUL",
       {.headers = {{"X-A", std::string("a\0b", 3)}}},
       "",
       "",
       "",
       "",
       kInvalid},
      {"name not a token", {.headers = {{"X A", "v"}}}, "", "", "", "", kInvalid},
  };
  // The slash at the end of the path and the query are here to be dropped: the expected URLs show
  // /api/hook, not /api//hook, and no ignored=1.
  net::URL target = *net::parseURL("http://localhost:3000/api/?ignored=1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<net::Request> r = buildReplay(target, stored(), c.o);
    if (!c.reason.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(toolReason(r.error()), c.reason);
      continue;
    }
    // ASSERT leaves the whole test, so cases after a failed one do not run; it is needed because
    // the next lines dereference r.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->url, c.url);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(headersText(r->headers), c.headers);
  }
}

// Covers stored records that cannot be replayed as they are, and which overrides help: a new
// method does, a new body does not.
TEST(Replay, BuildReplayRefusesWhatTheStoredRequestCannotBe) {
  net::URL target = *net::parseURL("http://127.0.0.1:3000");
  apiclient::Request damaged = stored();
  damaged.BodyBase64 = "not base64!";
  // The stored body is checked even when the call brings its own.
  base::Result<net::Request> r = buildReplay(target, damaged, {.body = "x"});
  ASSERT_FALSE(r);
  // No tool error is attached, because the arguments are not at fault; only the plain message
  // tells what happened.
  EXPECT_EQ(toolErrorOf(r.error()), nullptr);
  EXPECT_EQ(r.error().message(), "mcplocal: stored request body is not valid base64");

  apiclient::Request badMethod = stored();
  badMethod.Method = "BAD METHOD";
  r = buildReplay(target, badMethod, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(toolReason(r.error()), kInvalid);
  // Only the method that will be sent is checked, so an override hides the bad stored one; put
  // becomes PUT.
  EXPECT_TRUE(buildReplay(target, badMethod, {.method = "put"}));

  // Every trailing slash goes, which leaves an empty base path in front of /hook.
  r = buildReplay(*net::parseURL("http://127.0.0.1:3000///"), stored(), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url, "http://127.0.0.1:3000/hook?a=1");
}

// A hostile service stores a record whose path names another place or whose header would add
// a line: the replay is refused before anything is sent.
TEST(Replay, BuildReplayRefusesHostileStoredRecords) {
  net::URL target = *net::parseURL("http://localhost:3000");
  struct Case {
    std::string name;
    std::function<void(apiclient::Request&)> damage;
  };
  // A stored path starting with @ would, if simply appended, turn localhost:3000 into the user
  // part of the URL and the text after @ into the host. A # would begin a fragment, and a line
  // break in a path, header name or value would start a new line in the request.
  const std::vector<Case> cases = {
      {"path naming another port", [](apiclient::Request& r) { r.Path = "@127.0.0.1:6379/x"; }},
      {"path naming another host", [](apiclient::Request& r) { r.Path = "@evil.example/y"; }},
      {"path with a line break", [](apiclient::Request& r) { r.Path = "/x\r\nInjected: 1"; }},
      {"query with a fragment", [](apiclient::Request& r) { r.QueryRaw = "a#@evil.example"; }},
      {"header value with a line break",
       [](apiclient::Request& r) {
         r.Headers->push_back({"X-A", "a\r\nInjected: 1"});
       }},
      {"header name that is no token",
       [](apiclient::Request& r) {
         r.Headers->push_back({"X-A: 1\r\nB", "2"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh record, so the changes do not pile up.
    apiclient::Request hostile = stored();
    c.damage(hostile);
    base::Result<net::Request> r = buildReplay(target, hostile, {});
    ASSERT_FALSE(r) << r->url;
    EXPECT_EQ(toolReason(r.error()), kInvalid);
  }
  // The assistant's own path replaces a hostile stored one.
  apiclient::Request hostile = stored();
  // buildReplay does not use the stored path or query once a path is given, so a=1 is gone from
  // the URL too.
  hostile.Path = "@127.0.0.1:6379/x";
  base::Result<net::Request> r = buildReplay(target, hostile, {.path = "/hook"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->url, "http://localhost:3000/hook");
}

TEST(Replay, EncodeBody) {
  struct Case {
    std::string name, body;
    bool clipped;
    std::string want, encoding;
  };
  // The length is given because the text holds NUL bytes and would otherwise end at the first.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // The two cases with ab and a lone c3 differ only in clipped: when cut, the stray byte is
  // dropped and the rest is text; when not, all three bytes go out as base64. The clipped binary
  // starts with an invalid byte, so trimming its end never helps and all ten bytes are encoded.
  const std::vector<Case> cases = {
      {"text", "hello", false, "hello", "utf-8"},
      {"empty", "", false, "", "utf-8"},
      {"cut inside a two-byte character", "ab\xc3", true, "ab", "utf-8"},
      {"cut inside a four-byte character", "a\xf0\x9f\x98", true, "a", "utf-8"},
      {"a broken end that was not cut is no text", "ab\xc3", false, base::base64::encode("ab\xc3"),
       "base64"},
      {"binary", png, false, base::base64::encode(png), "base64"},
      {"binary clipped: all kept bytes", png.substr(0, 10), true,
       base::base64::encode(png.substr(0, 10)), "base64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    encodedBody e = encodeBody(c.body, c.clipped);
    EXPECT_EQ(e.body, c.want);
    EXPECT_EQ(e.encoding, c.encoding);
  }
}

TEST(Replay, SortedHeadersKeepTheOrderOfOneName) {
  // Set-Cookie comes in two spellings with a before b; the sorted list must join them under one
  // name without swapping them.
  net::Headers got = sortedHeaders(
      {{"x-b", "1"}, {"Set-Cookie", "a"}, {"content-type", "t"}, {"set-cookie", "b"}});
  EXPECT_EQ(headersText(got), "Content-Type: t\nSet-Cookie: a\nSet-Cookie: b\nX-B: 1\n");
}

TEST(Replay, TargetErrors) {
  base::Error cancelled = targetError(base::Errorf("Post x: {}", base::Canceled));
  EXPECT_EQ(toolReason(cancelled), "mcp.cancelled");
  // Cancellation drops the wrapped text, while the timeout below keeps it.
  EXPECT_EQ(toolErrorOf(cancelled)->detail, "");
  base::Error timeout = targetError(base::Errorf("Post x: {}", base::DeadlineExceeded));
  EXPECT_EQ(toolReason(timeout), "target.timeout");
  EXPECT_EQ(toolErrorOf(timeout)->detail, "Post x: context deadline exceeded");
}

// Whatever the name resolved to, the replay client connects to loopback addresses only: the
// address is refused before a connection is tried.
TEST(Replay, ClientRefusesNonLoopbackAddresses) {
  // The address used below is in a block reserved for documentation. The ten seconds only bound
  // the test should a connection be attempted after all.
  base::Context ctx = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  base::Result<net::Response> r =
      replayClient(false).send(ctx, {"GET", "http://192.0.2.1:9/", {}, ""});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), targetnet::ErrNonLoopback)) << r.error().message();
}

TEST(RemoteReason, FailuresInOrder) {
  struct Case {
    std::string name;
    base::Error err;
    bool cancelled;
    std::string reason;
  };
  // Used bare and inside a connect error, so the two cases show that the wrapping alone decides
  // between timeout and unreachable.
  base::Error deadline = base::Errorf("Post x: {}", base::DeadlineExceeded);
  // The rows roughly follow the order of checks in remoteReason. The first has a cancelled context
  // as well, which shows that the service's answer wins over cancellation.
  const std::vector<Case> cases = {
      {"unknown tool", apiclient::makeRPCError({-32602, "unknown tool"}), true,
       "mcp.tool.unavailable"},
      {"other message of the same code", apiclient::makeRPCError({-32602, "invalid arguments"}),
       false, "mcp.remote.error"},
      {"other code", apiclient::makeRPCError({-32000, "unknown tool"}), false, "mcp.remote.error"},
      {"cancelled", base::Errorf("{}: {}", apiclient::ErrServerUnreachable, base::Canceled), true,
       "mcp.cancelled"},
      {"connection cut short by the deadline",
       base::Errorf("{}: {}", apiclient::ErrServerUnreachable,
                    servernet::makeConnectError(deadline)),
       false, "server.unreachable"},
      {"deadline", base::Errorf("{}: {}", apiclient::ErrServerUnreachable, deadline), false,
       "mcp.remote.timeout"},
      {"reason code", apiclient::makeAPIError({403, "feature.disabled"}), false,
       "feature.disabled"},
      {"404 without a reason", apiclient::makeAPIError({404, ""}), false, "mcp.unavailable"},
      {"too large", base::Errorf("{}: x", apiclient::ErrResponseTooLarge), false,
       "server.response_too_large"},
      {"malformed", apiclient::ErrMalformedMCP, false, "mcp.remote.error"},
      {"other status", apiclient::makeAPIError({500, ""}), false, ""},
  };
  Options o;
  // remoteReason is called directly with ready-made errors, so credentials that fail and a writer
  // that discards its line are enough.
  o.Credentials = [] { return base::Result<Credentials>(base::fail(ErrNoToken)); };
  server s(
      base::WithCancel(base::Context::Background()),
      [](std::string_view) { return base::Status(); }, o);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context each time, since a cancelled one stays cancelled.
    base::Context ctx = base::WithCancel(base::Context::Background());
    if (c.cancelled) ctx.cancel();
    base::Error got = s.remoteReason(ctx, c.err);
    EXPECT_EQ(toolReason(got), c.reason);
    // Some results may carry no tool error, so the detail is checked only where there is one.
    if (const toolError* te = toolErrorOf(got)) {
      EXPECT_EQ(te->detail, "");
    }
  }
}

}  // namespace
}  // namespace quillmar::mcplocal
