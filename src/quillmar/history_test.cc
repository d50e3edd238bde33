/*
 * Checks how a stored request becomes an outgoing one, how the result line reads, and how the live
 * feed paces its reconnects. The request tests start from one shared sample and compare the built
 * URL, body and header list without sending anything. The feed tests run `follow` against a
 * scripted stream or a port that refuses connections, with the global `sleepCtx` replaced by a
 * recorder. That recorder also ends the shared context after a set number of waits, which is what
 * makes the otherwise endless loop return.
 */
#include "quillmar/history.h"

#include <gtest/gtest.h>

#include <thread>

#include "apiclient/teststream.h"
#include "quillmar/commands.h"

namespace quillmar::app {
namespace {

using namespace std::chrono_literals;

// Mixes headers that a replay drops (Host, Content-Length, Accept-Encoding, Connection) with ones
// it keeps, in varying capitalisation, and repeats X-Multi to show that both values survive in
// order.
apiclient::Request stored() {
  apiclient::Request r;
  r.Method = "POST";
  r.Path = "/orders";
  r.QueryRaw = "a=1";
  r.BodyBase64 = "aGk=";  // "hi"
  r.Headers = std::vector<apiclient::Pair>{
      {"Host", "svc.example"},      {"Content-Length", "2"}, {"accept-encoding", "gzip"},
      {"x-signature", "s1"},        {"X-Multi", "1"},        {"X-Multi", "2"},
      {"Connection", "keep-alive"}, {"X-Mode", "a"}};
  return r;
}

// Keeps order, capitalisation and repeated names, so one string comparison checks all three.
std::string headerText(const net::Headers& headers) {
  std::string out;
  for (const net::Header& h : headers) out += h.name + "=" + h.value + ";";
  return out;
}

TEST(ReplayRequest, JoinsTheURLAndCopiesHeaders) {
  // Slashes at the end of the target are trimmed before the stored path is appended, a query on
  // the target is dropped, and a bare "%" in the stored path is escaped as "%25".
  struct Case {
    std::string target;
    std::string path, query;
    std::string url;
  } cases[] = {
      {"http://localhost:3000/", "/hook", "x=1", "http://localhost:3000/hook?x=1"},
      {"http://localhost:3000/hook", "/orders", "a=1", "http://localhost:3000/hook/orders?a=1"},
      {"http://localhost:3000/base//", "/orders", "", "http://localhost:3000/base/orders"},
      // Built from the parsed target: the scheme in its normal, lower-case form.
      {"HTTPS://h:8443/x?dropped=1", "/p", "", "https://h:8443/x/p"},
      {"http://h", "/100%", "", "http://h/100%25"},
  };
  for (const Case& c : cases) {
    apiclient::Request r = stored();
    r.Path = c.path;
    r.QueryRaw = c.query;
    auto req = replayRequest(c.target, nullptr, r);
    ASSERT_TRUE(req) << c.target << ": " << req.error().message();
    EXPECT_EQ(req->url, c.url) << c.target;
    EXPECT_EQ(req->method, "POST");
    EXPECT_EQ(req->body, "hi");
    EXPECT_EQ(headerText(req->headers), "X-Signature=s1;X-Multi=1;X-Multi=2;X-Mode=a;");
  }
}

TEST(ReplayRequest, OverridesReplaceAllValuesAndHostSetsTheHostHeader) {
  // The map sorts by byte, so "X-New" comes before the lower-case "host" and "x-multi", and the
  // overrides are appended in that order. One override removes both stored X-Multi values, and
  // leading spaces in a value are kept.
  HeaderOverrides overrides = {{"host", "localhost:8080"}, {"x-multi", "  b"}, {"X-New", ""}};
  auto req = replayRequest("http://127.0.0.1:9", &overrides, stored());
  ASSERT_TRUE(req);
  EXPECT_EQ(req->url, "http://127.0.0.1:9/orders?a=1");
  EXPECT_EQ(headerText(req->headers),
            "X-Signature=s1;X-Mode=a;X-New=;Host=localhost:8080;X-Multi=  b;");
}

TEST(ReplayRequest, Refusals) {
  struct Case {
    std::string target;
    std::string method, body;
    std::string want;
  } cases[] = {
      {"localhost:3000", "POST", "",
       "некорректная цель \"localhost:3000\": нужен http(s)://хост[:порт]"},
      {"ftp://h/", "POST", "", "некорректная цель \"ftp://h/\": нужен http(s)://хост[:порт]"},
      {"http://", "POST", "", "некорректная цель \"http://\": нужен http(s)://хост[:порт]"},
      {"http://h", "POST", "!!", "тело запроса повреждено: "},
      {"http://h", "BAD METHOD", "", "invalid method \"BAD METHOD\""},
  };
  for (const Case& c : cases) {
    apiclient::Request r = stored();
    r.Method = c.method;
    // An empty `body` keeps the sample's valid one, so the case fails for its target or method
    // alone.
    if (!c.body.empty()) r.BodyBase64 = c.body;
    auto req = replayRequest(c.target, nullptr, r);
    ASSERT_FALSE(req) << c.target;
    // Only the beginning is compared, because the decoder's own message follows the text about the
    // damaged body.
    EXPECT_TRUE(req.error().message().starts_with(c.want)) << req.error().message();
  }
  // A record with nothing filled in falls back to GET and the path "/".
  apiclient::Request empty;
  auto req = replayRequest("http://h", nullptr, empty);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "GET");
  EXPECT_EQ(req->url, "http://h/");
}

// The value is rounded to milliseconds first and then formatted as a duration, so 12400us gives
// "12ms" while 1500ms gives "1.5s".
TEST(ForwardLine, RoundsToWholeMilliseconds) {
  EXPECT_EQ(forwardLine("http://localhost:3000/hook/orders?a=1", "200 OK", 12400us),
            "  → http://localhost:3000/hook/orders?a=1 200 OK за 12ms");
  EXPECT_EQ(forwardLine("http://h/\x1b", "500 Internal Server Error", 1500ms),
            "  → http://h/\\x1b 500 Internal Server Error за 1.5s");
}

// follow with recorded waits that return at once; the context ends after `maxWaits` of them.
class Follow : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = sleepCtx;
    sleepCtx = [this](const base::Context& c, base::Duration d) -> base::Error {
      // Recorded before the limit is checked, so the wait that ends the context is in the list
      // too.
      waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      if (waits.size() >= maxWaits) cancel.cancel();
      return c.err();
    };
    s.StreamBackoff = 1s;
    s.StreamBackoffMax = 5s;
    // Compared with the real lifetime of a connection, since only the waits are faked.
    s.StreamBackoffReset = 300ms;
    s.StreamIdle = 5s;
  }
  // The replacement captures `this`; left in place it would outlive the fixture.
  void TearDown() override { sleepCtx = saved_; }

  base::Status run(const std::string& origin) {
    apiclient::Client client = apiclient::New(origin, "tok", s);
    return follow(
        cancel, client, "ep", [this](int64_t id) { ids.push_back(id); }, s);
  }

  base::Context cancel = base::WithCancel(base::Context::Background());
  std::vector<std::chrono::milliseconds> waits;
  std::vector<int64_t> ids;
  size_t maxWaits = 1;
  settings::Values s;

 private:
  decltype(sleepCtx) saved_;
};

TEST_F(Follow, BacksOffDoublingUpToTheMaximum) {
  maxWaits = 5;
  EXPECT_FALSE(run("http://127.0.0.1:1"));  // nothing listens there: refused at once
  // Doubling gives 1, 2, 4 and then 8, which the maximum cuts to 5.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 5s, 5s}));
}

TEST_F(Follow, LongLivedConnectionResetsTheDelay) {
  using apitest::ScriptedStream;
  std::string event = "event: request\ndata: {\"request_id\":7}\n\n";
  // The first two connections close at once, giving waits of 1s and 2s. The third stays open
  // 500ms, longer than the 300ms reset limit, so the delay starts over at 1s and the fourth
  // doubles it to 2s.
  ScriptedStream server({{apitest::kStreamHead, {}},
                         {apitest::kStreamHead, {}},
                         {apitest::kStreamHead, {{0ms, event}, {500ms, ""}}},
                         {apitest::kStreamHead, {}}});
  maxWaits = 4;
  EXPECT_FALSE(run(server.origin()));
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 1s, 2s}));
  EXPECT_EQ(ids, std::vector<int64_t>{7});
}

TEST_F(Follow, RejectedTokenAndUnknownEndpointEndIt) {
  for (std::string status : {"401 Unauthorized", "404 Not Found"}) {
    apitest::ScriptedStream server(
        "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", {});
    base::Status err = run(server.origin());
    EXPECT_TRUE(base::is(
        err, status.starts_with("401") ? apiclient::ErrTokenRejected : apiclient::ErrNotFound))
        << err.message();
  }
  // No wait means no cancellation either, so the second status ran with a live context.
  EXPECT_TRUE(waits.empty());
}

}  // namespace
}  // namespace quillmar::app
