/*
 * Checks the HTTP client, its redirect policy, the service client built on it and the choice of a
 * proxy. A TestServer runs a handler that turns the request it saw into a Reply, so a test can
 * compare what the caller got with what arrived at the server, including how many connections were
 * opened. Blocking exchanges use send and then pull the body from the response, while asynchronous
 * ones use sendAsync, often through sendWhole, and get the body together with the reply.
 * Connection reuse depends on a body having been read to its end, so several tests read once more
 * until they get an empty string. Timing tests pair a short limit in the client with a longer wait
 * or a server that does not answer.
 */
#include "net/http.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "net/eventloop.h"
#include "net/httppolicy.h"
#include "net/servernet.h"
#include "net/testserver.h"
#include "support/socket.h"

namespace quillmar::net {
namespace {

using namespace std::chrono_literals;
using nettest::background;
using nettest::Reply;
using nettest::Seen;
using nettest::TestServer;

// sendAsync, waited for (bounded) by the test.
base::Result<net::Reply> sendWhole(const HttpClient& client, const base::Context& ctx,
                                   Request request, size_t bodyLimit = 1 << 20) {
  // The callback shares ownership of the promise. If the wait below gives up after 10 s and this
  // function returns, a late reply still has a live promise to write to.
  auto replied = std::make_shared<std::promise<base::Result<net::Reply>>>();
  std::future<base::Result<net::Reply>> reply = replied->get_future();
  client.sendAsync(ctx, std::move(request), bodyLimit,
                   [replied](base::Result<net::Reply> r) { replied->set_value(std::move(r)); });
  if (reply.wait_for(10s) != std::future_status::ready)
    return base::fail(base::Error::New("no reply in 10 s"));
  return reply.get();
}
// Stands for a server that takes a request and leaves it unanswered, for tests in which a limit or
// a cancellation has to end the exchange.
Reply hang() {
  Reply r;
  r.hang = true;
  return r;
}

// All other options keep their defaults, so a test using this differs from a plain client in its
// redirect policy alone.
Options withRedirects(int limit) {
  Options o;
  o.redirects = httppolicy::Redirects(limit);
  return o;
}

// A server whose /hop/N answers with a redirect to /hop/N-1 and whose /hop/0 answers "done".
Reply hops(const Seen& s, int status = 302) {
  // The number starts after the five characters of "/hop/": "/hop/3" gives n = 3 and a Location of
  // "/hop/2". That Location has no scheme or host, so the client has to resolve it against the URL
  // it just requested.
  if (s.target.starts_with("/hop/")) {
    int n = std::stoi(s.target.substr(5));
    if (n > 0) return {status, {{"Location", "/hop/" + std::to_string(n - 1)}}, ""};
  }
  // The final answer echoes method, body and Authorization, which lets a test see from the reply
  // alone what survived the redirects.
  return {200, {}, "done:" + s.method + ":" + s.body + ":" + s.header("Authorization")};
}

// The limit counts requests, not redirects. With limit 5, four hops take five requests (/hop/4
// down to /hop/0) and succeed; with five hops the fifth redirect would need a sixth request and
// fails. For the same reason a limit of 1 fails at the first redirect.
TEST(Redirects, ChainLengthAgainstLimit) {
  TestServer server([](const Seen& s) { return hops(s); });
  struct Case {
    int limit;
    int hops;
    int status;         // 0: the exchange fails
    std::string error;  // expected error text for a failure
  } cases[] = {
      {5, 4, 200, ""},
      {5, 5, 0, "httppolicy: too many redirects: 5"},
      {1, 1, 0, "httppolicy: too many redirects: 1"},
      {0, 1, 302, ""},
      {-1, 3, 302, ""},
  };
  for (const auto& c : cases) {
    HttpClient client(withRedirects(c.limit));
    auto r =
        client.send(background(), {"GET", server.url("/hop/" + std::to_string(c.hops)), {}, ""});
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << " hops " << c.hops);
    if (c.status == 0) {
      ASSERT_FALSE(r);
      // The policy's own error must still be found inside the failure the client reports, next to
      // the client's classification of it as TooManyRedirects.
      EXPECT_TRUE(base::is(r.error(), httppolicy::ErrTooManyRedirects));
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
      ASSERT_NE(requestError(r.error()), nullptr);
      EXPECT_EQ(requestError(r.error())->Kind, Failure::TooManyRedirects);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status(), c.status);
      if (c.status == 302) {
        // The Location has to be that of the first response. With limit -1 and 3 hops it is
        // "/hop/2"; a lower number would mean that a redirect had been followed.
        EXPECT_EQ(r->header("location"), "/hop/" + std::to_string(c.hops - 1));
      }
    }
  }
}

// Both redirects lead away from the origin, one by its port and one by host and port. The caller
// must get the 302 itself.
TEST(Redirects, OnlySameOriginIsFollowed) {
  TestServer other([](const Seen&) { return Reply{200, {}, "other"}; });
  std::string otherPort = std::to_string(other.port());
  TestServer server([&](const Seen& s) -> Reply {
    if (s.target == "/other-port") return {302, {{"Location", other.url("/")}}, ""};
    if (s.target == "/other-host")
      return {302, {{"Location", "http://127.0.0.2:" + otherPort + "/"}}, ""};
    return {200, {}, "home"};
  });
  // The limit of 5 leaves room for more requests, so the different origin is what stops the client
  // here.
  HttpClient client(withRedirects(5));
  for (std::string path : {"/other-port", "/other-host"}) {
    auto r = client.send(background(), {"GET", server.url(path), {}, ""});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status(), 302) << path;
  }
  // A 302 in the caller's hands does not prove that the target was left alone, so the other
  // server's own record is checked too.
  EXPECT_EQ(other.seen().size(), 0u);
}

TEST(Redirects, HostComparisonIgnoresCase) {
  // The handler needs the server's port, which is known once the server exists. It captures this
  // string by reference, and the string is filled in before the first request is sent.
  std::string port;
  TestServer server([&](const Seen& s) -> Reply {
    if (s.target == "/start") return {302, {{"Location", "http://LocalHost:" + port + "/end"}}, ""};
    return {200, {}, "end"};
  });
  port = std::to_string(server.port());
  HttpClient client(withRedirects(5));
  // The request says "localhost" and the redirect "LocalHost". A comparison that minded case would
  // return the 302 instead of the final 200.
  auto r = client.send(background(), {"GET", "http://localhost:" + port + "/start", {}, ""});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(*r->readUpTo(100), "end");
}

// 301, 302 and 303 turn the next request into a GET without a body, even for DELETE, while 307 and
// 308 repeat method and body. Authorization is kept in all the cases because the redirect stays on
// the same origin.
TEST(Redirects, MethodBodyAndHeadersPerStatus) {
  struct Case {
    int status;
    std::string method;
    std::string expect;  // what the final hop saw: method, body, Authorization
  } cases[] = {
      {303, "POST", "done:GET::Bearer t"},       {307, "POST", "done:POST:payload:Bearer t"},
      {308, "PUT", "done:PUT:payload:Bearer t"}, {301, "POST", "done:GET::Bearer t"},
      {302, "POST", "done:GET::Bearer t"},       {302, "DELETE", "done:GET::Bearer t"},
  };
  for (const auto& c : cases) {
    TestServer server([&](const Seen& s) { return hops(s, c.status); });
    HttpClient client(withRedirects(5));
    Request req{c.method,
                server.url("/hop/1"),
                {{"Authorization", "Bearer t"}, {"Content-Type", "text/plain"}},
                "payload"};
    auto r = client.send(background(), req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r->readUpTo(100), c.expect) << c.status << " " << c.method;
    auto seen = server.seen();
    // One request for /hop/1 and one for /hop/0. The index 1 used below depends on this count.
    ASSERT_EQ(seen.size(), 2u);
    // Derived from the expected text: "done:GET::Bearer t" lacks "payload", so the body was
    // dropped and Content-Type, which described it, has to be gone as well. With
    // "done:POST:payload:Bearer t" the header must still be there.
    bool bodyDropped = c.expect.find("payload") == std::string::npos;
    EXPECT_EQ(seen[1].header("Content-Type").empty(), bodyDropped);
  }
}

TEST(HttpClient, RequestAndResponseAsSent) {
  TestServer server([](const Seen& s) {
    return Reply{201, {{"X-One", "1"}, {"X-Two", "a"}, {"X-Two", "b"}}, s.method + " " + s.target};
  });
  HttpClient client;
  auto r =
      client.send(background(), {"DELETE", server.url("/p?q=1"), {{"X-B", "2"}, {"X-A", "1"}}, ""});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status(), 201);
  // The usual phrase for 201 is "Created", so this value shows that the text is not looked up from
  // the status code.
  EXPECT_EQ(r->statusText(), "Status");
  // The server sent "X-One"; header lookup ignores letter case.
  EXPECT_EQ(r->header("x-one"), "1");
  EXPECT_EQ(*r->readUpTo(1000), "DELETE /p?q=1");
  auto seen = server.seen().at(0);
  // The caller's headers arrive in their order, and nothing invents a body type.
  std::vector<std::string> names;
  for (const auto& [k, v] : seen.headers) names.push_back(k);
  auto b = std::find(names.begin(), names.end(), "X-B");
  auto a = std::find(names.begin(), names.end(), "X-A");
  ASSERT_TRUE(b != names.end() && a != names.end());
  // X-B was given before X-A, the reverse of alphabetical order, so a client that sorted its
  // headers would fail here.
  EXPECT_LT(b, a);
  EXPECT_EQ(seen.header("Content-Type"), "");
  // libcurl can add an Expect header of its own accord to some requests with a body; none may
  // appear here.
  EXPECT_EQ(seen.header("Expect"), "");
}

// The body is 3145735 bytes long, a multiple neither of the 1000-byte buffer nor of the 4096-byte
// marker spacing, so the last piece is an odd one.
TEST(HttpClient, BodyIsPulledInBoundedPieces) {
  std::string big(3 * 1024 * 1024 + 7, 'x');
  // A letter every 4096 bytes, running from a to z and round again, makes a lost, doubled or
  // swapped block visible, which a body of equal bytes would hide.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  TestServer server([&](const Seen&) { return Reply{200, {}, big}; });
  HttpClient client;
  auto r = client.send(background(), {"GET", server.url("/"), {}, ""});
  ASSERT_TRUE(r);
  // Takes ten bytes through one call and the remainder through the other. Bytes already received
  // but not asked for must be kept for the next read.
  auto head = r->readUpTo(10);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, big.substr(0, 10));
  std::string rest;
  char buf[1000];
  while (true) {
    auto n = r->read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    // A successful read of zero bytes is the end of the body; a failure has been caught by the
    // assertion above.
    if (*n == 0) break;
    EXPECT_LE(*n, sizeof buf);
    rest.append(buf, *n);
  }
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, some three megabytes
  // each, on a mismatch.
  EXPECT_TRUE(head->size() + rest.size() == big.size() && *head + rest == big);
}

TEST(HttpClient, TransparentGzipUnlessCallerNegotiates) {
  // The length is passed explicitly because the data contains zero bytes, and a string built from
  // the bare literal would end at the first of them.
  const std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xce\xcf\x2d\x28"
      "\x4a\x2d\x2e\x4e\x4d\x51\x28\xcf\x2f\xca\x49\x01\x00\x08\x9e\x34\x35\x17\x00\x00\x00",
      43);
  // The reply depends on Accept-Encoding, so the test can tell from the body whether the client
  // offered gzip.
  TestServer server([&](const Seen& s) {
    if (s.header("Accept-Encoding").find("gzip") == std::string::npos)
      return Reply{200, {}, "plain"};
    return Reply{200, {{"Content-Encoding", "gzip"}}, gz};
  });
  HttpClient client;
  auto decoded = client.send(background(), {"GET", server.url("/"), {}, ""});
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded->readUpTo(1000), "hello, compressed world");
  // After decoding, both headers would describe bytes the caller never sees: the length would be
  // 43 for a text of 23 characters.
  EXPECT_FALSE(hasHeader(decoded->headers(), "Content-Encoding"));
  EXPECT_FALSE(hasHeader(decoded->headers(), "Content-Length"));
  // A caller who sets Accept-Encoding takes over the decoding, so body and headers come through
  // exactly as the server sent them.
  auto raw = client.send(background(), {"GET", server.url("/"), {{"Accept-Encoding", "gzip"}}, ""});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->header("Content-Encoding"), "gzip");
  EXPECT_EQ(raw->header("Content-Length"), "43");
  EXPECT_EQ(*raw->readUpTo(1000), gz);
  // A range of the stored bytes cannot be combined with decoding: nothing is asked for.
  auto ranged = client.send(background(), {"GET", server.url("/"), {{"Range", "bytes=0-"}}, ""});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(*ranged->readUpTo(1000), "plain");
}

TEST(HttpClient, ConnectionsAreReusedAcrossRequestsAndThreads) {
  TestServer server([](const Seen&) { return Reply{200, {}, "ok"}; });
  HttpClient client;
  for (int i = 0; i < 5; ++i) {
    auto r = client.send(background(), {"GET", server.url("/"), {}, ""});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->readUpTo(10), "ok");
    EXPECT_EQ(*r->readUpTo(10), "");  // read to the end: the connection goes back to the pool
  }
  // Five requests one after another, each read to its end, share a single connection.
  EXPECT_EQ(server.connections(), 1);

  std::vector<std::jthread> threads;
  // Atomic because the four threads below count into it at the same time.
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto r = client.send(background(), {"GET", server.url("/"), {}, ""});
        if (r && *r->readUpTo(10) == "ok") ++good;
      }
    });
  // Destroying a jthread joins it, so after this line the counters of client and server are final.
  // Reading them earlier would race with the threads.
  threads.clear();
  // 4 threads with 20 requests each.
  EXPECT_EQ(good, 80);
  // Each thread holds at most one connection at a time and hands it back for the next request.
  EXPECT_LE(server.connections(), 1 + 4);
}

// The pause of 300 ms exceeds the idle limit of 100 ms, so the second request cannot use the first
// connection and the server counts two.
TEST(HttpClient, IdleConnectionsExpire) {
  TestServer server([](const Seen&) { return Reply{200, {}, "ok"}; });
  Options o;
  o.idleTimeout = 100ms;
  HttpClient client(o);
  for (int i = 0; i < 2; ++i) {
    auto r = client.send(background(), {"GET", server.url("/"), {}, ""});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->readUpTo(10), "ok");
    // Reading to the end makes the connection fit for reuse. Otherwise a second connection would
    // prove nothing about the idle limit.
    EXPECT_EQ(*r->readUpTo(10), "");
    // Ends the exchange before the pause, so that the connection is idle for the whole 300 ms.
    r->close();
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(server.connections(), 2);
}

// A listener that never accepts, with its queue filled, so that one more connect stays pending.
class FullBacklog {
 public:
  FullBacklog() {
    // The port comes back through `port_`, which the address on the next line needs.
    listener_ = testsupport::listenLoopback(0, port_);
    sockaddr_in addr = testsupport::loopback(port_);
    for (int i = 0; i < 8; ++i) {
      // Non-blocking, so that connect returns at once even when the queue is full and the attempt
      // stays pending. Its result is ignored, as a pending attempt is reported as an error.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      // The sockets are kept open because closing one could free its place in the queue and let a
      // later connect through.
      fillers_.push_back(fd);
    }
  }
  ~FullBacklog() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// One table covers refused, timed out and cancelled exchanges. A case fixes three things: the kind
// of failure, whether it counts as a timeout, and a piece of text that must appear in the message.
TEST(HttpClient, FailuresAreClassified) {
  TestServer hanging([](const Seen&) { return hang(); });
  // The port belonged to a server that is destroyed at the end of the block. Nothing listens there
  // any more, so connecting is refused.
  int closedPort;
  {
    TestServer gone([](const Seen&) { return Reply{}; });
    closedPort = gone.port();
  }
  // The detached thread holds its own copy of the context, so the cancellation still works after
  // this lambda has returned.
  auto cancelSoon = [] {
    auto ctx = base::WithCancel(base::Context::Background());
    std::thread([ctx] {
      std::this_thread::sleep_for(100ms);
      ctx.cancel();
    }).detach();
    return ctx;
  };
  Options tlsShort;
  tlsShort.tlsTimeout = 200ms;
  // An https URL for a server that does not answer: the connection is made, but the handshake gets
  // no reply and runs into the 200 ms limit.
  std::string silentTLS = "https://127.0.0.1:" + std::to_string(hanging.port()) + "/";
  Options dialShort;
  dialShort.connectTimeout = 200ms;
  FullBacklog full;
  auto deadlineSoon = [] { return base::WithTimeout(base::Context::Background(), 100ms); };
  std::atomic<int> calls{0};
  TestServer onceThenHang([&](const Seen&) {
    // The post-increment yields 0 for the first request alone. That one is answered and later ones
    // hang.
    return calls++ == 0 ? Reply{200, {}, "first"} : hang();
  });
  Options timeout;
  timeout.timeout = 200ms;
  // Its first request is answered and read to the end, which leaves an open connection in the pool
  // for the case about reused connections. The copy taken in the loop below has to draw on that
  // same pool.
  HttpClient reused(timeout);
  auto first = reused.send(background(), {"GET", onceThenHang.url("/"), {}, ""});
  ASSERT_TRUE(first && *first->readUpTo(100) == "first" && *first->readUpTo(100) == "");
  Options refuse;
  // The address given with this check is one that could be reached, so the failure can come from
  // the check alone, and its text must show up in the message.
  refuse.addressCheck = [](const std::string& host, int) {
    return base::Errorf("refused {}", host);
  };

  struct Case {
    std::string name;
    Options options;
    std::string url;
    // A factory rather than a context, because a case sends twice. A context cancelled or expired
    // during the first send would end the second at once, and the 100 ms must start anew.
    std::function<base::Context()> ctx;
    Failure kind;
    // Independent of the kind: a connect that runs out of time is Failure::Connect and still
    // counts as a timeout.
    bool timeout;
    std::string cause;
  } cases[] = {
      {"refused",
       {},
       "http://127.0.0.1:" + std::to_string(closedPort) + "/",
       background,
       Failure::Connect,
       false,
       "dial 127.0.0.1:"},
      {"address check", refuse, hanging.url("/"), background, Failure::Connect, false,
       "refused 127.0.0.1"},
      {"overall limit", timeout, hanging.url("/"), background, Failure::Timeout, true, "read"},
      {"cancelled", {}, hanging.url("/"), cancelSoon, Failure::Canceled, false, "context canceled"},
      {"deadline",
       {},
       hanging.url("/"),
       deadlineSoon,
       Failure::Timeout,
       true,
       "context deadline exceeded"},
      {"TLS handshake limit", tlsShort, silentTLS, background, Failure::Timeout, true,
       "tls 127.0.0.1:"},
      {"connect limit", dialShort, full.url(), background, Failure::Connect, true,
       "dial 127.0.0.1:"},
      {"limit on a reused connection", timeout, onceThenHang.url("/"), background, Failure::Timeout,
       true, "read"},
  };
  for (const auto& c : cases) {
    HttpClient client = c.url == onceThenHang.url("/") ? reused : HttpClient(c.options);
    // Both ways of sending classify a failure alike.
    base::Error errors[] = {client.send(c.ctx(), {"GET", c.url, {}, ""}).error(),
                            sendWhole(client, c.ctx(), {"GET", c.url, {}, ""}).error()};
    for (const base::Error& err : errors) {
      const RequestError* re = requestError(err);
      ASSERT_NE(re, nullptr) << c.name << ": " << err.message();
      EXPECT_EQ(re->Kind, c.kind) << c.name;
      EXPECT_EQ(isTimeout(err), c.timeout) << c.name;
      // The message starts with the method, written "Get" for GET, and the quoted URL; the cause
      // follows.
      EXPECT_TRUE(err.message().starts_with("Get \"" + c.url + "\": ")) << err.message();
      EXPECT_NE(err.message().find(c.cause), std::string::npos) << err.message();
    }
  }
}

// A failed request is named by its URL without the user information.
TEST(HttpClient, FailureNamesTheURLWithoutItsPassword) {
  int closedPort;
  {
    TestServer gone([](const Seen&) { return Reply{}; });
    closedPort = gone.port();
  }
  // Kept without the user information, so that both the requested URL and the expected text can be
  // built from it.
  std::string at = "127.0.0.1:" + std::to_string(closedPort) + "/x";
  base::Error err =
      HttpClient(Options{}).send(background(), {"GET", "http://user:pass@" + at, {}, ""}).error();
  // The user name is hidden along with the password: "user:pass@" becomes "***@".
  EXPECT_TRUE(err.message().starts_with("Get \"http://***@" + at + "\": dial ")) << err.message();
  // Searches the whole message, so the cause after the URL may not repeat the password either.
  EXPECT_EQ(err.message().find("pass"), std::string::npos) << err.message();
}

// A short body comes whole with its end; the exchange still succeeds and the failure is the
// body's, after the bytes that came. A clean early end is no network failure.
TEST(HttpClient, ABodyCutShortFailsItsReadsNotTheExchange) {
  // In the first case 5 of 100 announced bytes arrive. In the second a full chunk of 5 bytes
  // arrives, but the zero-length chunk that ends a chunked body is missing.
  struct Case {
    std::string name;
    Reply reply;
  } cases[] = {
      {"shorter than its length",
       {.headers = {{"Content-Length", "100"}}, .body = "line\n", .close = true}},
      {"chunked without its last chunk",
       {.headers = {{"Transfer-Encoding", "chunked"}}, .body = "5\r\nline\n\r\n", .close = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const Seen&) { return c.reply; });
    HttpClient client;
    auto r = client.send(background(), {"GET", server.url("/"), {}, ""});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status(), 200);
    std::string body;
    // Two bytes at a time, so the five bytes take at least three reads and the failure has to wait
    // until all of them have been handed out.
    char buf[2];
    // Declared outside the loop because its last value matters: it must be a failure, whereas a
    // zero would mean that the short body had passed for a complete one.
    base::Result<size_t> n;
    while ((n = r->read(buf, sizeof buf)) && *n > 0) body.append(buf, *n);
    EXPECT_EQ(body, "line\n");
    ASSERT_FALSE(n);
    // The asynchronous way has no separate body read, so there the same error arrives in place of
    // the reply.
    base::Error errors[] = {
        n.error(), sendWhole(client, background(), {"GET", server.url("/"), {}, ""}).error()};
    for (const base::Error& err : errors) {
      EXPECT_TRUE(base::is(err, ErrBodyCutShort)) << err.message();
      EXPECT_EQ(requestError(err), nullptr) << err.message();
      EXPECT_EQ(base::as<NetError>(err), nullptr) << err.message();
    }
  }
}

TEST(HttpClient, AsyncExchangesRunTogetherOverOnePool) {
  TestServer server([](const Seen& s) {
    if (s.target == "/slow") std::this_thread::sleep_for(300ms);
    return Reply{200, {{"X-Path", s.target}}, s.method + " " + s.target + " " + s.body};
  });
  HttpClient client;
  // Twenty slow exchanges at once end together, not one after another.
  std::vector<std::future<base::Result<net::Reply>>> slow;
  // sendWhole blocks, so the calls need threads of their own. Without the explicit launch policy
  // they could be deferred until get() and would then run one by one.
  for (int i = 0; i < 20; ++i)
    slow.push_back(std::async(std::launch::async, [&] {
      return sendWhole(client, background(), {"GET", server.url("/slow"), {}, ""});
    }));
  auto started = std::chrono::steady_clock::now();
  for (auto& f : slow) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "GET /slow ");
  }
  // One after another they would take 20 times 300 ms, that is 6 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // Later exchanges find those connections again.
  int opened = server.connections();
  for (int i = 0; i < 5; ++i) {
    auto r = sendWhole(client, background(),
                       {"POST", server.url("/p?q=" + std::to_string(i)), {}, "body"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    // The changing query ties a reply to its own request, so a mix-up between exchanges on the
    // shared pool would be noticed.
    EXPECT_EQ(headerValue(r->headers, "x-path"), "/p?q=" + std::to_string(i));
    EXPECT_EQ(r->body, "POST /p?q=" + std::to_string(i) + " body");
  }
  EXPECT_EQ(server.connections(), opened);
}

// Going over the limit is not an error here. The one extra byte lets the caller tell a body that
// just fits from one that was cut: with limit 10 it gets 11 bytes, while a body of 100000 under a
// limit of 100000 yields exactly that many.
TEST(HttpClient, AsyncBodyIsReadUpToOneByteOverItsLimit) {
  std::string body(100000, 'b');
  TestServer server([&](const Seen&) { return Reply{200, {}, body}; });
  HttpClient client;
  struct Case {
    size_t limit;
    size_t got;
  } cases[] = {{body.size(), body.size()}, {body.size() - 1, body.size()}, {10, 11}};
  for (const Case& c : cases) {
    auto r = sendWhole(client, background(), {"GET", server.url("/"), {}, ""}, c.limit);
    ASSERT_TRUE(r) << c.limit << ": " << r.error().message();
    EXPECT_EQ(r->body.size(), c.got) << c.limit;
  }
}

TEST(HttpClient, AsyncExchangesOnAGivenLoopAnswerThereWithWholeBodies) {
  // More than libcurl reads in one go, so the rest must come from later readiness reports.
  std::string body(8 << 20, 'b');
  TestServer server([&](const Seen&) { return Reply{200, {}, body}; });
  auto loop = std::make_shared<EventLoop>();
  Options o;
  o.loop = loop;
  HttpClient client(o);
  // Carries the reply together with whether the callback ran on the loop's thread.
  std::promise<std::pair<bool, base::Result<net::Reply>>> replied;
  client.sendAsync(
      background(), {"GET", server.url("/"), {}, ""}, body.size(), [&](base::Result<net::Reply> r) {
        // Has to be asked inside the callback, since the answer concerns the thread that asks;
        // from the test's thread it would be false.
        replied.set_value({loop->io().get_executor().running_in_this_thread(), std::move(r)});
      });
  // Taking the future after the request was started is fine, because a promise keeps a value that
  // was set before.
  auto f = replied.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto [onLoop, r] = f.get();
  EXPECT_TRUE(onLoop);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body.size(), body.size());
}

TEST(HttpClient, DestroyingTheClientCancelsItsAsyncExchanges) {
  TestServer server([](const Seen&) { return hang(); });
  // Declared outside the block because the callback writes to it while the client is being
  // destroyed, so it has to outlive the client.
  std::promise<base::Error> ended;
  {
    HttpClient client;
    client.sendAsync(
        background(), {"GET", server.url("/"), {}, ""}, 100,
        [&](base::Result<net::Reply> r) { ended.set_value(r ? base::Error() : r.error()); });
    // Gives the request time to get under way, so that the destructor meets an exchange in
    // progress.
    std::this_thread::sleep_for(100ms);
  }
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  base::Error err = f.get();
  ASSERT_NE(requestError(err), nullptr) << err.message();
  EXPECT_EQ(requestError(err)->Kind, Failure::Canceled);
}

TEST(HttpClient, CancellingAnAsyncExchangeEndsItAtOnce) {
  TestServer server([](const Seen&) { return hang(); });
  HttpClient client;
  auto ctx = base::WithCancel(background());
  std::promise<base::Error> ended;
  client.sendAsync(ctx, {"GET", server.url("/"), {}, ""}, 100, [&](base::Result<net::Reply> r) {
    // A reply, unexpected here, is stored as an empty error, so the future becomes ready either
    // way.
    ended.set_value(r ? base::Error() : r.error());
  });
  // Late enough for the client to be in its idle wait of a second, which the cancellation
  // itself must cut short.
  std::this_thread::sleep_for(300ms);
  ctx.cancel();
  auto f = ended.get_future();
  // After 300 ms about 700 ms of the idle wait are left. The bound of 600 ms is shorter, so a
  // client that noticed the cancellation only when that wait ended would fail.
  ASSERT_EQ(f.wait_for(600ms), std::future_status::ready);
  base::Error err = f.get();
  ASSERT_NE(requestError(err), nullptr) << err.message();
  EXPECT_EQ(requestError(err)->Kind, Failure::Canceled);
}

TEST(HttpClient, CancellationEndsABodyRead) {
  // 7 of 100 announced bytes are sent, so the second read below has to wait for more.
  TestServer server([](const Seen&) { return Reply{200, {{"Content-Length", "100"}}, "partial"}; });
  HttpClient client;
  auto ctx = base::WithCancel(base::Context::Background());
  auto r = client.send(ctx, {"GET", server.url("/"), {}, ""});
  ASSERT_TRUE(r);
  char buf[100];
  ASSERT_EQ(*r->read(buf, sizeof buf), 7u);
  // Cancels from another thread because this one is about to block in the read. The jthread is
  // joined when the test ends.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto n = r->read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::is(n.error(), base::Canceled));
}

// The service client marks a failed connect with ErrConnect without changing the text a user sees.
TEST(Servernet, ConnectFailureKeepsMessageAndMarksTheSentinel) {
  int closedPort;
  {
    TestServer gone([](const Seen&) { return Reply{}; });
    closedPort = gone.port();
  }
  auto client = servernet::Client(0ms, false);
  auto r =
      client.send(background(), {"GET", "http://127.0.0.1:" + std::to_string(closedPort), {}, ""});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), servernet::ErrConnect));
  const base::Error* marked = nullptr;
  // Searches the tree of causes depth first for the error carrying the connectError payload. It is
  // a std::function because the lambda has to call itself by name.
  std::function<void(const base::Error&)> find = [&](const base::Error& e) {
    if (e.payload<servernet::connectError>()) marked = &e;
    for (const auto& c : e.causes()) find(c);
  };
  find(r.error());
  ASSERT_NE(marked, nullptr);
  // The sentinel comes first and the real failure second. The message equals that of the second,
  // so the mark adds no words, and the network error stays reachable through it.
  ASSERT_EQ(marked->causes().size(), 2u);
  EXPECT_TRUE(marked->causes()[0].same(servernet::ErrConnect));
  EXPECT_EQ(marked->message(), marked->causes()[1].message());
  EXPECT_NE(base::as<NetError>(marked->causes()[1]), nullptr);

  // Failures after the connection was made are not connection failures.
  TestServer hanging([](const Seen&) { return hang(); });
  // The connection succeeds and the 200 ms limit strikes while waiting for the answer, so the
  // sentinel must be absent.
  auto limited = servernet::Client(200ms, false);
  auto late = limited.send(background(), {"GET", hanging.url("/"), {}, ""});
  ASSERT_FALSE(late);
  EXPECT_FALSE(base::is(late.error(), servernet::ErrConnect));
}

TEST(Proxy, EnvironmentSelection) {
  // An exemption for "example.com" covers api.example.com but not badexample.com, and
  // ".example.com" leaves example.com itself proxied. "a.test:81" applies to port 81 and not to
  // port 80. Address ranges, "*" and differing letter case are covered as well.
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string url;
    // Empty means a direct connection.
    std::string proxy;
  } cases[] = {
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://api.example/x", "http://p:1"},
      {{{"https_proxy", "p:2"}}, "https://api.example/x", "http://p:2"},
      {{{"HTTPS_PROXY", "http://p:1"}}, "http://api.example/x", ""},
      {{{"http_proxy", "http://p:3"}}, "http://api.example/x", "http://p:3"},
      {{{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}},
       "http://a.example",
       "http://up:1"},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://localhost:8080/", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://127.0.0.5/", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://[::1]:80/", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "http://api.example.com/", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
       "http://badexample.com/",
       "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"no_proxy", ".example.com"}},
       "http://example.com/",
       "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "a.test:81, b.test"}},
       "http://a.test:80/",
       "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "a.test:81, b.test"}}, "http://a.test:81/", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.1.2.3/", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "http://a.test/", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "A.Test"}}, "http://a.TEST/", ""},
  };
  const char* names[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                         "http_proxy",  "NO_PROXY",    "no_proxy"};
  for (const auto& c : cases) {
    // Clears all six names first, so neither the machine's settings nor the previous case can
    // influence this one.
    for (const char* n : names) unsetenv(n);
    for (const auto& [k, v] : c.env) setenv(k, v, 1);
    EXPECT_EQ(proxyFor(c.url), c.proxy)
        << c.url << " " << c.env.back().first << "=" << c.env.back().second;
  }
  for (const char* n : names) unsetenv(n);
}

}  // namespace
}  // namespace quillmar::net
