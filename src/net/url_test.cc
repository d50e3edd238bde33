#include "net/url.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillmar::net {
namespace {

// Odd spellings and what the one parser makes of them: the normalised form, the host and the
// port it connects to, or a refusal (empty `normal`).
TEST(ParseURL, OddSpellings) {
  struct Case {
    std::string text;
    std::string normal;  // empty: refused
    std::string host = "";
    int port = 0;
  };
  const std::vector<Case> cases = {
      {"https://example.com", "https://example.com/", "example.com", 443},
      {"HTTP://Example.COM:8080/A?b=C#d", "http://Example.COM:8080/A?b=C#d", "Example.COM", 8080},
      {"http://user:pw@localhost:3000/x", "http://user:pw@localhost:3000/x", "localhost", 3000},
      {"http://127.0.0.2:8080", "http://127.0.0.2:8080/", "127.0.0.2", 8080},
      {"http://[::1]:3000/", "http://[::1]:3000/", "::1", 3000},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[0:0:0:0:0:0:0:1]/", "0:0:0:0:0:0:0:1", 80},
      {"http://[::FFFF:127.0.0.1]/", "http://[::FFFF:127.0.0.1]/", "::FFFF:127.0.0.1", 80},
      {"http://[fe80::1%25eth0]:80/", "http://[fe80::1%25eth0]:80/", "fe80::1%eth0", 80},
      {"http://localhost./", "http://localhost./", "localhost.", 80},
      {"http://h.example/p a", ""},
      {"http://h.example/a%zz?q=100%", "http://h.example/a%zz?q=100%", "h.example", 80},
      // The user part is not the host: this one goes to evil.example.
      {"http://localhost:3000@evil.example/", "http://localhost:3000@evil.example/", "evil.example",
       80},
      {"http://evil.example#@localhost:3000", "http://evil.example/#@localhost:3000",
       "evil.example", 80},
      {"http://evil.example?@localhost", "http://evil.example/?@localhost", "evil.example", 80},
      {"mailto:someone@example.com", "mailto:someone@example.com", "", 0},
      // An empty authority names no machine.
      {"https:///device", "https:///device", "", 443},
      // Refused outright.
      {"https://a@b@c/", ""},
      {"http://localhost\\@evil.example/", ""},
      {"http://evil.example\\localhost/", ""},
      {"http:\\\\localhost/", "http:\\\\localhost/", "", 80},
      {"http://loc%61lhost/", ""},
      {"http://127.1/", ""},
      {"http://0x7f.0.0.1/", ""},
      {"http://0177.0.0.1/", ""},
      {"http://2130706433/", ""},
      {"http://127.0.0.1./", ""},
      {"http://1.2.3.4.5/", ""},
      {"http://256.0.0.1/", ""},
      {"http://h.example:/", ""},
      {"http://h.example:0/", ""},
      {"http://h.example:65536/", ""},
      {"http://h.example:+80/", ""},
      {"http://h.example:8o/", ""},
      {"http://[::1/", ""},
      {"http://[::1]x/", ""},
      {"http://[v1.fe]/", ""},
      {"http://[fe80::1%eth0]/", ""},
      {"http://[fe80::1%25abcdefghijklmno]/", "http://[fe80::1%25abcdefghijklmno]/",
       "fe80::1%abcdefghijklmno", 80},
      {"http://[fe80::1%25abcdefghijklmnop]/", ""},
      {"http://[127.0.0.1]/", ""},
      {"http://h ex/", ""},
      {"http://h.example/\t", ""},
      {"http://exämple.com/", ""},
      {"http://a;b/", ""},
      {"localhost:3000", "localhost:3000", "", 0},
      {"127.0.0.1:3000", ""},
      {"//h.example/", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<URL> u = parseURL(c.text);
    if (c.normal.empty()) {
      EXPECT_FALSE(u.has_value()) << u->String();
      continue;
    }
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->String(), c.normal);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->effectivePort(), c.port);
  }
}

TEST(ParseOrigin, OnlyWebURLsWithAHost) {
  EXPECT_EQ(parseOrigin("https://Svc.Example:8443/x"), (Origin{"https", "svc.example", 8443}));
  EXPECT_EQ(parseOrigin("http://[::1]/")->hostPort(), "[::1]:80");
  for (std::string_view text : {"https:///device", "https://", "ftp://h.example/", "http:h.example",
                                "http://127.1/", "http://user@/"}) {
    EXPECT_FALSE(parseOrigin(text).has_value()) << text;
  }
}

TEST(ResolveReference, RelativeAndAbsoluteLocations) {
  struct Case {
    std::string ref, want;  // want empty: refused
  };
  const std::string base = "http://a.example:8080/b/c/d;p?q";
  const std::vector<Case> cases = {
      {"g", "http://a.example:8080/b/c/g"},
      {"./g/", "http://a.example:8080/b/c/g/"},
      {"/g", "http://a.example:8080/g"},
      {"//g.example/x", "http://g.example/x"},
      {"?y", "http://a.example:8080/b/c/d;p?y"},
      {"#s", "http://a.example:8080/b/c/d;p?q#s"},
      {"../../../g", "http://a.example:8080/g"},
      {"/./g/../h", "http://a.example:8080/h"},
      {"HTTPS://Other.Example/z", "https://Other.Example/z"},
      {"http://a@b@c/", ""},
      {"//127.1/", ""},
      // Dot segments may leave a path that would read as an authority.
      {"http:x/..//evil.example/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    std::optional<std::string> got = resolveReference(base, c.ref);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A base without an authority cannot take a path that starts with "//" either.
TEST(ResolveReference, NoAuthorityFromAPath) {
  EXPECT_FALSE(resolveReference("h:a/b", "/..//evil.example/x").has_value());
}

// Whatever the spelling, a password never survives; text without user information is kept.
TEST(RedactedURL, HidesUserInformationOnly) {
  struct Case {
    std::string url, want;
  };
  const std::vector<Case> cases = {
      {"socks5://user:pass@127.0.0.1:1", "socks5://***@127.0.0.1:1"},
      {"http://user:pass@proxy.example:3128/", "http://***@proxy.example:3128/"},
      {"user:pass@proxy.example:3128", "***@proxy.example:3128"},
      {"HTTPS://token@h.example/a@b?c=d@e#f@g", "HTTPS://***@h.example/a@b?c=d@e#f@g"},
      {"http://us@er:p@ss@h.example", "http://***@h.example"},  // refused by the parser
      {"//user:pass@h.example/x", "//***@h.example/x"},
      {"http:user:pass@h.example", "***@h.example"},
      {"http://[::1]:3000/x", "http://[::1]:3000/x"},
      {"http://localhost:3000/@127.0.0.1:6379", "http://localhost:3000/@127.0.0.1:6379"},
      {"localhost:3000", "localhost:3000"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redactedURL(c.url), c.want) << c.url;
}

TEST(LoopbackAddress, OnlyLoopbackLiterals) {
  for (std::string_view ip :
       {"127.0.0.1", "127.255.0.9", "::1", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.2"})
    EXPECT_TRUE(loopbackAddress(ip)) << ip;
  for (std::string_view ip :
       {"localhost", "10.0.0.1", "::", "0.0.0.0", "::ffff:10.0.0.1", "127.1", "::1%lo"})
    EXPECT_FALSE(loopbackAddress(ip)) << ip;
}

TEST(PercentDecode, BytesOrNothing) {
  EXPECT_EQ(percentDecode("ab%2Dcd%2f"), "ab-cd/");
  EXPECT_FALSE(percentDecode("a%2").has_value());
  EXPECT_FALSE(percentDecode("a%zz").has_value());
}

}  // namespace
}  // namespace quillmar::net
