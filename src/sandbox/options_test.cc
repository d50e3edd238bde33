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
    ASSERT_EQ(o.has_value(), c.ok) << (o ? "" : o.error().message());
    if (!c.ok) {
      EXPECT_TRUE(base::is(o.error(), ErrUsage));
      continue;
    }
    EXPECT_EQ(o->server.address, c.address);
    EXPECT_EQ(o->server.port, c.port);
  }
}

TEST(OptionsTest, OriginShowsTheBoundAddress) {
  EXPECT_EQ(originFor("127.0.0.1", 4000, false), "http://127.0.0.1:4000");
  EXPECT_EQ(originFor("::1", 4000, true), "https://[::1]:4000");
  EXPECT_EQ(originFor("0.0.0.0", 1, false), "http://127.0.0.1:1");
}

TEST(TextTest, PercentDecodingAndQueries) {
  EXPECT_EQ(percentDecode("a%2Fb%20c+d", false), "a/b c+d");
  EXPECT_EQ(percentDecode("a+b%2b", true), "a b+");
  EXPECT_EQ(percentDecode("bad%2", false), std::nullopt);
  EXPECT_EQ(percentDecode("bad%zz", false), std::nullopt);
  EXPECT_EQ(percentDecode("%", false), std::nullopt);

  std::vector<Pair> q = parseQuery("a=1&&b=&c&a=x%20y&bad=%zz");
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[0].name + "=" + q[0].value, "a=1");
  EXPECT_EQ(q[1].name + "=" + q[1].value, "b=");
  EXPECT_EQ(q[2].name + "=" + q[2].value, "c=");
  EXPECT_EQ(q[3].value, "x y");
  EXPECT_EQ(q[4].value, "%zz");
  EXPECT_EQ(lookup(q, "a"), "1");

  EXPECT_EQ(escapeHTML("<a href=\"x\">'&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(parseCount("42"), 42);
  EXPECT_EQ(parseCount("-1"), std::nullopt);
  EXPECT_EQ(parseCount("+1"), std::nullopt);
  EXPECT_EQ(parseCount("1x"), std::nullopt);
  EXPECT_EQ(parseCount(""), std::nullopt);
}

}  // namespace
}  // namespace quillmar::sandbox
