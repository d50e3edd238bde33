/*
 * Exercises command-line parsing, the usage text, origin formatting and the text helpers by plain
 * function calls. The parsing tests hand argument lists to parseOptions and then look either at
 * the fields of the Options it gives or at its error, which must carry the ErrUsage mark. The
 * usage text is compared as one whole string, so a changed flag, default or line break must be
 * repeated here. The last test turns to the decoding, escaping and counting helpers of
 * sandbox/text.h, which need no options.
 */
#include "sandbox/options.h"

#include <gtest/gtest.h>

#include "sandbox/text.h"

namespace quillmar::sandbox {
namespace {

TEST(OptionsTest, ListenAddresses) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string address;
    uint16_t port;
  };
  const std::vector<Case> cases = {
      {{}, true, "127.0.0.1", 8790},
      {{"--listen", "127.0.0.1:0"}, true, "127.0.0.1", 0},
      {{"-listen=127.0.0.2:9000"}, true, "127.0.0.2", 9000},
      {{"--listen", "localhost:81"}, true, "127.0.0.1", 81},
      {{"--listen", "[::1]:8080"}, true, "::1", 8080},
      {{"--listen", "[::ffff:127.0.0.1]:1"}, true, "::ffff:127.0.0.1", 1},
      {{"--listen", "192.168.1.5:80"}, false, "", 0},
      {{"--listen", "192.168.1.5:80", "--public"}, true, "192.168.1.5", 80},
      {{"--listen", "[::]:80", "--public"}, true, "::", 80},
      {{"--listen", "[::]:80"}, false, "", 0},
      {{"--listen", "127.0.0.1"}, false, "", 0},
      {{"--listen", "127.0.0.1:x"}, false, "", 0},
      {{"--listen", "127.0.0.1:65536"}, false, "", 0},
      {{"--listen"}, false, "", 0},
      {{"--public=yes"}, false, "", 0},
      {{"stray"}, false, "", 0},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto o = parseOptions(c.args);
    // Must be an ASSERT: the code below reads either the value or the error, and reading the one
    // that is not there would be invalid.
    ASSERT_EQ(o.has_value(), c.ok) << (o ? "" : o.error().message());
    if (!c.ok) {
      EXPECT_TRUE(base::is(o.error(), ErrUsage));
      continue;
    }
    EXPECT_EQ(o->server.address, c.address);
    EXPECT_EQ(o->server.port, c.port);
  }
}

TEST(OptionsTest, SettingsReachTheirFieldsAndMistakesAreNamed) {
  // Flags that take the next argument sit between flags that use "=". If --device-interval did not
  // consume "7", it would be left as a stray argument and the parse would fail.
  auto o = parseOptions({"-threads=3", "--device-interval", "7", "--tunnel-idle-timeout-ms=250",
                         "--path-ingest-urls", "--origin", "http://sb", "-h"});
  ASSERT_TRUE(o.has_value()) << o.error().message();
  EXPECT_EQ(o->server.threads, 3u);
  // The flags carry bare numbers, so the unit is checked here: 7 must arrive as seconds and 250 as
  // milliseconds.
  EXPECT_EQ(o->device.interval, std::chrono::seconds(7));
  EXPECT_EQ(o->tunnel.idleTimeout, std::chrono::milliseconds(250));
  EXPECT_TRUE(o->pathIngestURLs);
  EXPECT_EQ(o->origin, "http://sb");
  EXPECT_TRUE(o->help);

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // A switch refuses "=true" just as it refuses any other value. Numbers are taken by their
  // spelling, so "-0" fails although it equals zero, and the upper bound is probed one past its
  // end, 86401 against 86400.
  const std::vector<Case> cases = {
      {{"--bogus"}, "unknown flag --bogus"},
      {{"---public"}, "unknown flag ---public"},
      {{"--"}, "unexpected argument \"--\""},
      {{"--public=true"}, "--public takes no value"},
      {{"--help=1"}, "--help takes no value"},
      {{"--max-body"}, "--max-body needs a value"},
      {{"--max-body", "-0"},
       "--max-body: expected a whole number from 0 to 1073741824, got \"-0\""},
      {{"--device-expires=86401"},
       "--device-expires: expected a whole number from 1 to 86400, got \"86401\""},
      {{"--listen", "x:1"}, "--listen: \"x\" is not an IP address"},
      {{"--listen", "127.0.0.1:"}, "--listen: expected a whole number from 0 to 65535, got \"\""},
      {{"--token", "t", "--token-file", "f"}, "--token and --token-file exclude each other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto failed = parseOptions(c.args);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), c.message);
    EXPECT_TRUE(base::is(failed.error(), ErrUsage));
  }
}

TEST(OptionsTest, UsageListsEveryFlagWithItsDefault) {
  // Only "\n" ends a printed line; the other breaks are source wrapping. Help text starts after 25
  // characters: "--tunnel-queue-bytes N" has 22, which with the two-space indent leaves one space.
  // A longer flag puts its help on the next line at the same column.
  EXPECT_EQ(
      usage(),
      "Usage: quillmar-sandbox [flags]\n"
      "  --listen ADDR:PORT     address to serve on (default 127.0.0.1:8790; port 0 picks a free "
      "one)\n"
      "  --public               allow a non-loopback --listen address\n"
      "  --origin URL           origin used in ingest and confirmation URLs (default: from "
      "--listen)\n"
      "  --tls-cert FILE        PEM certificate chain; serve HTTPS with --tls-key\n"
      "  --tls-key FILE         PEM private key\n"
      "  --token VALUE          API token of the account (default: a new random one, printed "
      "once)\n"
      "  --token-file FILE      read the API token from a file instead\n"
      "  --path-ingest-urls     give ingest URLs as /t/<token> instead of full URLs\n"
      "  --max-body BYTES       body bytes stored per request (default 1048576)\n"
      "  --max-requests N       requests stored per endpoint, oldest dropped (default 10000)\n"
      "  --max-export N         requests in one export, announced in X-Export-Limit (default "
      "10000)\n"
      "  --max-endpoints N      endpoints per account (default 100)\n"
      "  --device-interval S    device login polling interval in seconds (default 5)\n"
      "  --device-expires S     device login code lifetime in seconds (default 900)\n"
      "  --threads N            I/O threads (default: one per processor, at least 2)\n"
      "  --tunnel-ping-sec S    keep-alive interval suggested to tunnel clients (default 20)\n"
      "  --tunnel-deliver-timeout-sec S\n"
      "                         how long a sender waits for the tunnel's answer (default 30)\n"
      "  --max-tunnels N        open tunnel sessions per account (default 5)\n"
      "  --tunnel-hello-timeout-ms MS\n"
      "                         close tunnel connections without a hello by then (default 10000)\n"
      "  --tunnel-idle-timeout-ms MS\n"
      "                         drop tunnel connections silent this long, pinged at half (default "
      "60000)\n"
      "  --tunnel-queue-bytes N frames waiting for one tunnel connection before it is cut off "
      "(default 33554432)\n"
      "  --max-store-bytes N    stored body bytes across all endpoints, oldest dropped first "
      "(default 268435456)\n"
      "  --stream-keepalive S   comment line interval on live event streams (default 30)\n"
      "  --mcp-wait-max S       longest wait of the wait_for_request tool (default 60)\n"
      "  --test-hooks           serve the test control API under /_sandbox/\n"
      "  --releases DIR         serve the client's release files from DIR under /cli/\n"
      "  --min-version V        lowest client version the service accepts (/api/v1/cli)\n");
}

TEST(OptionsTest, OriginShowsTheBoundAddress) {
  EXPECT_EQ(originFor("127.0.0.1", 4000, false), "http://127.0.0.1:4000");
  // Without the brackets the address's own colons would run into the one before the port.
  EXPECT_EQ(originFor("::1", 4000, true), "https://[::1]:4000");
  // The wildcard address is for listening, not for connecting, so the origin names loopback
  // instead.
  EXPECT_EQ(originFor("0.0.0.0", 1, false), "http://127.0.0.1:1");
}

TEST(TextTest, PercentDecodingAndQueries) {
  EXPECT_EQ(percentDecode("a%2Fb%20c+d", false), "a/b c+d");
  // The flag makes "+" a space. The decoded "%2b" stays a plus, so the replacement cannot run over
  // the text after decoding.
  EXPECT_EQ(percentDecode("a+b%2b", true), "a b+");
  EXPECT_EQ(percentDecode("bad%2", false), std::nullopt);
  EXPECT_EQ(percentDecode("bad%zz", false), std::nullopt);
  EXPECT_EQ(percentDecode("%", false), std::nullopt);

  // Six segments give five pairs: the empty one in "&&" is dropped, while "c" becomes a name with
  // an empty value. A bad escape does not fail the query: "%zz" is kept as it came, where
  // percentDecode alone gives nullopt.
  std::vector<Pair> q = parseQuery("a=1&&b=&c&a=x%20y&bad=%zz");
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[0].name + "=" + q[0].value, "a=1");
  EXPECT_EQ(q[1].name + "=" + q[1].value, "b=");
  EXPECT_EQ(q[2].name + "=" + q[2].value, "c=");
  EXPECT_EQ(q[3].value, "x y");
  EXPECT_EQ(q[4].value, "%zz");
  // The name "a" occurs with "1" and later with "x y"; the first one wins.
  EXPECT_EQ(lookup(q, "a"), "1");

  EXPECT_EQ(escapeHTML("<a href=\"x\">'&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(parseCount("42"), 42);
  // Only plain digits count, so a sign, a trailing letter or empty text gives nullopt, not a
  // partial number or zero.
  EXPECT_EQ(parseCount("-1"), std::nullopt);
  EXPECT_EQ(parseCount("+1"), std::nullopt);
  EXPECT_EQ(parseCount("1x"), std::nullopt);
  EXPECT_EQ(parseCount(""), std::nullopt);
}

}  // namespace
}  // namespace quillmar::sandbox
