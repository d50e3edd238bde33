/*
 * Runs the client against test servers with scripted answers and checks both what the caller gets
 * back and what the server saw. Small limits in the settings bring the size boundaries within
 * reach of short bodies. Failed exchanges are kept apart from answers with an error status: the
 * first must match ErrServerUnreachable, the second must come back as an APIError.
 */
#include "apiclient/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "net/servernet.h"
#include "net/testprocess.h"
#include "net/testserver.h"

namespace quillmar::apiclient {
namespace {

using namespace std::chrono_literals;
using nettest::background;
using nettest::Reply;
using nettest::Seen;
using nettest::TestServer;

// Appends the content type to the headers given, so a case names only the headers it is about.
Reply json(int status, std::string body,
           std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  return Reply{status, std::move(headers), std::move(body)};
}

// Each row goes through getJSON, so the status check, the reading of the error body and the header
// parsing are tested together. A body that is not JSON, or a Retry-After that is a date, must not
// hide the status.
TEST(Client, NonSuccessAnswersBecomeAPIErrors) {
  struct Case {
    std::string name;
    Reply reply;
    APIError want;
    std::string message;
    bool rejected, notFound;
  } cases[] = {
      {"401 with reason",
       json(401, R"({"reason":"auth.invalid_token"})"),
       {401, "auth.invalid_token", 0, 0},
       "apiclient: auth.invalid_token (status 401)",
       true,
       false},
      {"404 html",
       Reply{404, {{"Content-Type", "text/html"}}, "<html><body>nope</body></html>"},
       {404, "", 0, 0},
       "apiclient: unexpected status 404",
       false,
       true},
      {"429 retry seconds",
       json(429, R"({"reason":"rate.limited","interval":5})", {{"Retry-After", " 30 "}}),
       {429, "rate.limited", 5, 30},
       "apiclient: rate.limited (status 429)",
       false,
       false},
      {"429 retry date",
       json(429, "{}", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}),
       {429, "", 0, 0},
       "apiclient: unexpected status 429",
       false,
       false},
      {"first of two values",
       json(403, R"({"reason":"auth.required"} {"reason":"other"})"),
       {403, "auth.required", 0, 0},
       "apiclient: auth.required (status 403)",
       false,
       false},
      {"error body over its limit",
       json(500, R"({"reason":"x","pad":")" + std::string(100, 'p') + "\"}"),
       {500, "", 0, 0},
       "apiclient: unexpected status 500",
       false,
       false},
  };
  settings::Values s;
  // Every body in the table fits in 64 bytes except the last, whose 100 letters of padding take it
  // over. Cut short it is no complete JSON value, so its reason "x" is lost and only the status
  // remains.
  s.MaxErrorBytes = 64;
  for (const auto& c : cases) {
    TestServer server([&](const Seen&) { return c.reply; });
    Client client = New(server.url(), "tok", s);
    Me me;
    base::Error err = client.getJSON(background(), paths::Me, me);
    ASSERT_TRUE(err) << c.name;
    const APIError* e = base::as<APIError>(err);
    // Must be an ASSERT, as the lines below dereference the pointer.
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Status, c.want.Status) << c.name;
    EXPECT_EQ(e->Reason, c.want.Reason) << c.name;
    EXPECT_EQ(e->Interval, c.want.Interval) << c.name;
    EXPECT_EQ(e->RetryAfter, c.want.RetryAfter) << c.name;
    EXPECT_EQ(err.message(), c.message) << c.name;
    EXPECT_EQ(base::is(err, ErrTokenRejected), c.rejected) << c.name;
    EXPECT_EQ(base::is(err, ErrNotFound), c.notFound) << c.name;
    // An answer with any status shows that the service was reached.
    EXPECT_FALSE(base::is(err, ErrServerUnreachable)) << c.name;
  }
}

TEST(Client, JSONAnswerLimitAndShape) {
  settings::Values s;
  s.MaxJSONBytes = 64;
  std::string exact = R"({"id":"u1","email":"a@example.com","display_name":")";
  // Pads the name until the body is exactly at the limit: the start has 51 bytes, 11 letters
  // follow, and the 2 subtracted are the closing quote and brace.
  exact += std::string(64 - exact.size() - 2, 'n') + "\"}";
  ASSERT_EQ(exact.size(), 64u);
  // The added space is harmless to JSON, so the 65-byte body fails on its size alone. Two values
  // in a row are refused here, while in an error body the first one is enough.
  struct Case {
    std::string body;
    std::string error;  // empty: decodes
  } cases[] = {
      {exact, ""},
      {exact + " ", "apiclient: response too large: /api/v1/auth/me exceeds 64 bytes"},
      {R"({"id":"a"} {"id":"b"})", "apiclient: decode /api/v1/auth/me: "},
      {R"({"id":5})", "apiclient: decode /api/v1/auth/me: "},
  };
  for (const auto& c : cases) {
    TestServer server([&](const Seen&) { return json(200, c.body); });
    Me me;
    base::Error err = New(server.url(), "tok", s).getJSON(background(), paths::Me, me);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(me.Email, "a@example.com");
      continue;
    }
    ASSERT_TRUE(err) << c.body;
    // Compares only the beginning, since the decoder's own message follows the prefix.
    EXPECT_TRUE(err.message().starts_with(c.error)) << err.message();
    EXPECT_EQ(base::is(err, ErrResponseTooLarge), c.error.find("too large") != std::string::npos);
  }
}

TEST(Client, RequestLinesAndHeaders) {
  TestServer server([](const Seen& s) -> Reply {
    // The question mark tells a page of requests from a single one, whose target has "/requests/"
    // instead. The remaining calls are told apart by method, and the 204 answers the DELETE.
    if (s.target.find("/requests?") != std::string::npos)
      return json(200, R"({"items":[],"next_before":3})");
    if (s.target.find("/requests/") != std::string::npos) return json(200, R"({"id":7})");
    if (s.method == "POST") return json(201, R"({"token":"new"})");
    return Reply{204, {}, ""};
  });
  // New must strip both slashes; otherwise each target would begin with "///api".
  std::string origin = server.url() + "//";
  Client client = New(origin, "tok");
  Client anonymous = New(server.url(), "");
  ASSERT_EQ(client.Server(), server.url());

  auto page = client.Requests(background(), "ep", 0, 50);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->NextBefore, 3);
  // With neither value positive the query is empty but its "?" stays, and the handler above needs
  // it to recognise a page.
  ASSERT_TRUE(client.Requests(background(), "ep", 0, 0));
  ASSERT_TRUE(client.Requests(background(), "ep", 10, 20));
  ASSERT_TRUE(client.Requests(background(), "ep", 10, 0));
  // The slash and the space must travel as %2F and %20. A bare slash would split the token into
  // two path segments.
  auto one = client.Request(background(), "a/b c", 7);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->ID, 7);
  // An empty status means success, hence ASSERT_FALSE.
  ASSERT_FALSE(client.DeleteEndpoint(background(), "a/b"));
  Endpoint created;
  ASSERT_FALSE(
      client.send(background(), client.http(), "POST", paths::Endpoints, EmptyObject{}, created));
  EXPECT_EQ(created.Token, "new");
  None none;
  // The server answers this POST with a JSON body too; passing None as the answer record makes the
  // client discard it.
  ASSERT_FALSE(anonymous.send(background(), anonymous.http(), "POST", paths::DeviceToken,
                              DeviceTokenRequest{"dc"}, none));

  // The rows stand in the order of the calls above, because they are compared with the recorded
  // requests by index. An empty auth or contentType expects that the header was not sent.
  struct Want {
    std::string method, target, auth, contentType, body;
  } want[] = {
      {"GET", "/api/v1/endpoints/ep/requests?limit=50", "Bearer tok", "", ""},
      {"GET", "/api/v1/endpoints/ep/requests?", "Bearer tok", "", ""},
      {"GET", "/api/v1/endpoints/ep/requests?before=10&limit=20", "Bearer tok", "", ""},
      {"GET", "/api/v1/endpoints/ep/requests?before=10", "Bearer tok", "", ""},
      {"GET", "/api/v1/endpoints/a%2Fb%20c/requests/7", "Bearer tok", "", ""},
      {"DELETE", "/api/v1/endpoints/a%2Fb", "Bearer tok", "", ""},
      {"POST", "/api/v1/endpoints", "Bearer tok", "application/json", "{}"},
      {"POST", "/api/v1/auth/device/token", "", "application/json", R"({"device_code":"dc"})"},
  };
  auto seen = server.seen();
  // Stops the test on a differing count, which would let the loop index past the end of want.
  ASSERT_EQ(seen.size(), std::size(want));
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, want[i].method) << i;
    EXPECT_EQ(seen[i].target, want[i].target) << i;
    EXPECT_EQ(seen[i].header("Authorization"), want[i].auth) << i;
    EXPECT_EQ(seen[i].header("Content-Type"), want[i].contentType) << i;
    EXPECT_EQ(seen[i].body, want[i].body) << i;
  }
}

// Marks such as "$" and "@" stay as they are in a path segment, while "/", "?", "#" and "%" would
// change how the URL is read and are escaped. A letter of two UTF-8 bytes becomes two escapes.
TEST(Client, PathSegmentEscaping) {
  struct Case {
    std::string token, escaped;
  } cases[] = {
      {"abc-_.~XYZ09", "abc-_.~XYZ09"}, {"$&+:=@", "$&+:=@"},   {"a/b", "a%2Fb"},
      {"a b?c#d%", "a%20b%3Fc%23d%25"}, {"\xd1\x8f", "%D1%8F"},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::escapeSegment(c.token), c.escaped) << c.token;
}

TEST(Client, FailedExchangesAreServerUnreachable) {
  TestServer hanging([](const Seen&) {
    Reply r;
    r.hang = true;
    return r;
  });
  TestServer redirecting([](const Seen&) { return Reply{302, {{"Location", "/elsewhere"}}, ""}; });
  int closedPort;
  {
    // The server ends with this block, leaving a port number on which nothing listens any more.
    TestServer gone([](const Seen&) { return Reply{}; });
    closedPort = gone.port();
  }
  settings::Values noRedirects;
  noRedirects.MaxRedirects = 0;

  // A cancelled call ends with the server-unreachable form; the context tells it apart.
  auto ctx = base::WithCancel(background());
  // The pause lets the call reach the hanging server before it is cancelled. The thread holds its
  // own copy of the context, and the jthread joins by itself at the end of the test.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  Me me;
  base::Error cancelled = New(hanging.url(), "tok").getJSON(ctx, paths::Me, me);
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(base::is(cancelled, ErrServerUnreachable));
  EXPECT_TRUE(base::is(cancelled, base::Canceled));
  EXPECT_TRUE(cancelled.message().starts_with("apiclient: server unreachable: Get \""))
      << cancelled.message();

  base::Error refused = New("http://127.0.0.1:" + std::to_string(closedPort), "tok")
                            .getJSON(background(), paths::Me, me);
  EXPECT_TRUE(base::is(refused, ErrServerUnreachable));
  EXPECT_TRUE(base::is(refused, servernet::ErrConnect));

  // A proxy that refuses connections is a failure to reach the service at all.
  std::string refusingProxy = "http://127.0.0.1:" + std::to_string(closedPort);
  {
    // The variables are changed for this block alone. Both spellings of NO_PROXY are overridden
    // too, as an exception listed there could lead the request past the proxy.
    nettest::ScopedEnv env(
        {{"HTTPS_PROXY", refusingProxy.c_str()}, {"NO_PROXY", nullptr}, {"no_proxy", nullptr}});
    // Names under .invalid never resolve, so the connect failure has to come from the proxy and
    // not from the host.
    base::Error proxied =
        New("https://api.example.invalid", "tok").getJSON(background(), paths::Me, me);
    EXPECT_TRUE(base::is(proxied, ErrServerUnreachable)) << proxied.message();
    EXPECT_TRUE(base::is(proxied, servernet::ErrConnect)) << proxied.message();
  }

  // The URL is refused before anything is sent, so the error carries no sentinel and names the
  // whole text that was tried.
  base::Error unbuildable = New("no scheme here", "tok").getJSON(background(), paths::Me, me);
  EXPECT_EQ(unbuildable.message(), "parse \"no scheme here/api/v1/auth/me\": invalid URL");
  EXPECT_FALSE(base::is(unbuildable, ErrServerUnreachable));

  // With no redirects allowed, the 302 itself is the answer and becomes an APIError like any other
  // status outside 2xx.
  base::Error redirect =
      New(redirecting.url(), "tok", noRedirects).getJSON(background(), paths::Me, me);
  ASSERT_NE(base::as<APIError>(redirect), nullptr);
  EXPECT_EQ(redirect.message(), "apiclient: unexpected status 302");
}

TEST(Client, DownloadWithinItsLimit) {
  TestServer server([](const Seen& s) -> Reply {
    if (s.target == "/cli/missing") return Reply{404, {}, ""};
    return Reply{200, {}, std::string(100, 'b')};
  });
  Client client = New(server.url(), "");
  auto ok = client.Download(background(), paths::Sums, 100);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 100u);
  // The same 100 bytes that just fitted are now one too many: the client reads up to 99 + 1 bytes
  // and finds more than 99.
  auto big = client.Download(background(), paths::Sums, 99);
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::is(big.error(), ErrResponseTooLarge));
  EXPECT_EQ(big.error().message(),
            "apiclient: response too large: /cli/SHA256SUMS is larger than 99 bytes");
  // The status is judged before the download reads any body, so a missing file is ErrNotFound
  // whatever the limit.
  auto missing = client.Download(background(), "/cli/missing", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), ErrNotFound));
  EXPECT_EQ(server.seen().at(0).header("Authorization"), "");
}

}  // namespace
}  // namespace quillmar::apiclient
