/*
 * Checks how requests to a target are built, which headers may go with them, and that the client
 * holds a request to its pinned target. The table tests call the functions directly and compare
 * URL text, origins and error messages. The last test sends hand-made requests to a local server
 * instead of using newRequest, so that the client's own comparison is tested without the checks
 * that come before it.
 */
#include "targetnet/request.h"

#include <gtest/gtest.h>

#include "net/testserver.h"
#include "targetnet/targetnet.h"

namespace quillmar::targetnet {
namespace {

TEST(Request, ValidToken) {
  // Between them, these samples use every punctuation mark a token may hold.
  for (std::string_view good : {"GET", "M-SEARCH", "x!#$%&'*+.^_`|~1"})
    EXPECT_TRUE(validToken(good)) << good;
  // "\x7f" lies just past the upper bound of 126, and the last letter of "café" is made of two
  // bytes above it.
  for (std::string_view bad :
       {"", "GE T", "a/b", "a:b", "a\"b", "a{b", "\x7f", "caf\xc3\xa9", "a\tb"}) {
    EXPECT_FALSE(validToken(bad)) << bad;
  }
}

// Whatever the path and query, the URL keeps the target's scheme, user, host and port, or no
// request is made.
TEST(Request, NewRequestKeepsTheTargetOrRefuses) {
  struct Case {
    std::string target, path, query, want;  // want empty: refused
  };
  // In the "my%20base" row the target's path loses its last "/" but keeps its "%20", while "/a
  // b/ü?#%" is encoded as plain text: "?" becomes %3F and "#" becomes %23, so neither can start a
  // query or fragment. "%40evil/x" is refused for its missing "/", without being decoded. The
  // empty path is the one accepted value that does not start with "/".
  const std::vector<Case> cases = {
      {"http://localhost:3000", "/hook", "a=1&b=2", "http://localhost:3000/hook?a=1&b=2"},
      {"http://localhost:3000/base/", "/x", "", "http://localhost:3000/base/x"},
      {"http://localhost:3000/base?drop=1#f", "/x", "", "http://localhost:3000/base/x"},
      {"https://u:p@127.0.0.1:8443", "/x", "", "https://u:p@127.0.0.1:8443/x"},
      {"http://[::1]:3000", "/x", "", "http://[::1]:3000/x"},
      {"http://localhost:3000/my%20base/", "/a b/ü?#%", "",
       "http://localhost:3000/my%20base/a%20b/%C3%BC%3F%23%25"},
      {"http://localhost:3000", "/ü?#%", "", "http://localhost:3000/%C3%BC%3F%23%25"},
      // The authority has ended at the path's "/": these stay paths on the target.
      {"http://localhost:3000", "//evil.example/y", "", "http://localhost:3000//evil.example/y"},
      {"http://localhost:3000", "/@127.0.0.1:6379/x", "",
       "http://localhost:3000/@127.0.0.1:6379/x"},
      {"http://localhost:3000", "/\\\\evil/x", "", "http://localhost:3000/%5C%5Cevil/x"},
      // Not paths: joined to the target they would name another user, host or port.
      {"http://localhost:3000", "@127.0.0.1:6379/x", "", ""},
      {"http://localhost:3000", "@evil.example/y", "", ""},
      {"http://localhost:3000", ":6379/x", "", ""},
      {"http://localhost:3000", "\\\\evil/x", "", ""},
      {"http://localhost:3000", "%40evil/x", "", ""},
      {"http://localhost:3000/base", "", "", "http://localhost:3000/base"},
      {"http://localhost:3000", "/x\r\nInjected: 1", "", ""},
      {"http://localhost:3000", "/x\x7f", "", ""},
      {"http://localhost:3000", "/x", "a=1\r\nX: 1", ""},
      {"http://localhost:3000", "/x", "a=1#@evil", ""},
      {"http://localhost:3000", "/x", "a b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " + " + c.path + " ? " + c.query);
    base::Result<net::Request> r = newRequest(*net::parseURL(c.target), "POST", c.path, c.query);
    if (c.want.empty()) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->url, c.want);
    EXPECT_EQ(r->method, "POST");
    ASSERT_TRUE(r->target);
    EXPECT_EQ(r->target, net::parseOrigin(c.target));
    // Reads the origin back out of the finished URL text, which shows that the joined path did not
    // change the host or port which that text names.
    EXPECT_EQ(net::parseOrigin(r->url), r->target);
  }
}

TEST(Request, RefusalsNameTheRule) {
  net::URL target = *net::parseURL("http://localhost:3000");
  // Turns either outcome into text, so a refusal that goes missing fails the comparison with
  // "accepted" instead of reading an error that is not there.
  auto message = [&](std::string method, std::string_view path, std::string_view query) {
    base::Result<net::Request> r = newRequest(target, std::move(method), path, query);
    return r ? std::string("accepted") : r.error().message();
  };
  EXPECT_EQ(
      message("POST", "@127.0.0.1:6379", ""),
      R"(invalid path "@127.0.0.1:6379": a path must start with "/" and hold no control characters)");
  EXPECT_EQ(message("POST", "/x", "a#b"),
            R"(invalid query "a#b": a query must hold no spaces, control characters or "#")");
  EXPECT_EQ(message("BAD METHOD", "/x", ""), R"(invalid method "BAD METHOD")");
  // A Status is true when it holds an error, so false means that "/" alone is accepted.
  EXPECT_FALSE(checkPath("/"));
}

TEST(Request, HeaderUse) {
  struct Case {
    std::string name, value;
    HeaderUse want;
  };
  // Host and Accept-Encoding are sent here although replayLeavesOut holds them back further down:
  // only a replay is that strict. The tab row shows that a value may hold a control character
  // other than CR, LF and NUL. The NUL row gives its length, since the literal would otherwise end
  // after "a".
  const std::vector<Case> cases = {
      {"X-Id", "1", HeaderUse::Send},
      {"Host", "public-name", HeaderUse::Send},
      {"Accept-Encoding", "gzip", HeaderUse::Send},
      {"X-A", "a\r\nInjected: 1", HeaderUse::Refuse},
      {"X-A", "a\nb", HeaderUse::Refuse},
      {"X-A", std::string("a\0b", 3), HeaderUse::Refuse},
      {"X-A\r\nInjected", "1", HeaderUse::Refuse},
      {"X A", "1", HeaderUse::Refuse},
      {"", "1", HeaderUse::Refuse},
      {"X-Tab", "a\tb", HeaderUse::Send},
  };
  for (const Case& c : cases) EXPECT_EQ(headerUse(c.name, c.value), c.want) << c.name;
  // All eight names the client keeps to itself, in mixed case because the comparison ignores case.
  // What headerUse drops, a replay must leave out too.
  for (std::string_view owned : {"content-length", "Transfer-Encoding", "TRAILER", "connection",
                                 "keep-alive", "te", "upgrade", "proxy-connection"}) {
    EXPECT_EQ(headerUse(owned, "x"), HeaderUse::Drop) << owned;
    EXPECT_TRUE(replayLeavesOut(owned)) << owned;
  }
  for (std::string_view name : {"host", "Accept-Encoding"})
    EXPECT_TRUE(replayLeavesOut(name)) << name;
  EXPECT_FALSE(replayLeavesOut("X-Trace"));
}

// The second guard: a request whose URL text names another place than its pinned target never
// leaves, whatever built the URL.
TEST(Request, PinnedRequestLeavesOnlyForItsTarget) {
  nettest::TestServer server([](const nettest::Seen&) { return nettest::Reply{}; });
  std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
  // The client allows loopback addresses only, and the test server is on one. The address check
  // would therefore let the steered request through, so its refusal has to come from the pinned
  // target.
  net::HttpClient client = Client(std::chrono::seconds(10), 0, false, true);
  auto send = [&](std::string url, std::string pinnedTo) {
    // URL and pinned target are set separately, so they can disagree, which newRequest does not
    // allow.
    net::Request r{.url = std::move(url), .target = net::parseOrigin(pinnedTo)};
    return client.send(base::Context::Background(), std::move(r));
  };
  // What a joined string made of "http://localhost:1" and "@127.0.0.1:<port>/hook" names.
  base::Result<net::Response> steered =
      send("http://localhost:1@" + hostPort + "/hook", "http://localhost:1");
  // In this URL "localhost:1" stands before the "@" and is read as user and password; the host is
  // the test server.
  ASSERT_FALSE(steered);
  EXPECT_NE(steered.error().message().find("URL leaves its target localhost:1"), std::string::npos)
      << steered.error().message();
  // The error alone would not show that nothing was sent, so the server's own record is checked.
  EXPECT_TRUE(server.seen().empty());

  // The same client with a matching pin gets through. It also proves that the server records what
  // it receives, which gives the empty record above its meaning.
  base::Result<net::Response> kept = send("http://" + hostPort + "/hook", "http://" + hostPort);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(server.seen().size(), 1u);
}

}  // namespace
}  // namespace quillmar::targetnet
