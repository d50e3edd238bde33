#include "mcplocal/allow.h"

#include <gtest/gtest.h>

#include "mcplocal/toolerror.h"

namespace quillmar::mcplocal {
namespace {

// Every spelling of an entry and what it becomes; empty `entry` means refused with `message`.
TEST(ParseAllowlist, EntrySpellings) {
  struct Case {
    std::string text;
    std::string entry;
    std::string message = "";
  };
  const std::string want = " (want a loopback host and port, e.g. localhost:3000)";
  const std::vector<Case> cases = {
      {"3000", "localhost:3000"},
      {" localhost:3000 ", "localhost:3000"},
      {"LOCALHOST:3000", "localhost:3000"},
      {"127.0.0.1:3000", "localhost:3000"},
      {"[::1]:3000", "localhost:3000"},
      {"[0:0:0:0:0:0:0:1]:3000", "localhost:3000"},
      {"[::ffff:127.0.0.1]:3000", "localhost:3000"},
      {"http://localhost:3000/some/path?q=1", "localhost:3000"},
      {"http://localhost", "localhost:80"},
      {"HTTPS://[::1]", "localhost:443"},
      {"127.0.0.2:8080", "127.0.0.2:8080"},
      {"", "", "mcplocal: invalid allow entry: empty"},
      {"  \t", "", "mcplocal: invalid allow entry: empty"},
      {"localhost", "", "mcplocal: invalid allow entry: \"localhost\"" + want},
      {"0", "", "mcplocal: invalid allow entry: \"0\"" + want},
      {"localhost:0", "", "mcplocal: invalid allow entry: \"localhost:0\"" + want},
      {"localhost:65536", "", "mcplocal: invalid allow entry: \"localhost:65536\"" + want},
      {"localhost:03000", "", "mcplocal: invalid allow entry: \"localhost:03000\"" + want},
      {"+3000", "", "mcplocal: invalid allow entry: \"+3000\"" + want},
      {"example.com:3000", "", "mcplocal: invalid allow entry: \"example.com:3000\"" + want},
      {"10.0.0.1:3000", "", "mcplocal: invalid allow entry: \"10.0.0.1:3000\"" + want},
      {"0.0.0.0:3000", "", "mcplocal: invalid allow entry: \"0.0.0.0:3000\"" + want},
      {"[::]:3000", "", "mcplocal: invalid allow entry: \"[::]:3000\"" + want},
      {"127.1:3000", "", "mcplocal: invalid allow entry: \"127.1:3000\"" + want},
      {"localhost.:3000", "", "mcplocal: invalid allow entry: \"localhost.:3000\"" + want},
      {"user@localhost:3000", "", "mcplocal: invalid allow entry: \"***@localhost:3000\"" + want},
      {"localhost:3000/x", "", "mcplocal: invalid allow entry: \"localhost:3000/x\"" + want},
      {"ftp://localhost:21", "", "mcplocal: invalid allow entry: \"ftp://localhost:21\""},
      {"http://", "", "mcplocal: invalid allow entry: \"http://\""},
      {"http:///3000", "", "mcplocal: invalid allow entry: \"http:///3000\""},
      {"http://localhost:3000@evil.example/", "",
       "mcplocal: invalid allow entry: \"http://***@evil.example/\"" + want},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<Allowlist> list = ParseAllowlist({c.text});
    if (c.entry.empty()) {
      ASSERT_FALSE(list.has_value()) << list->String();
      EXPECT_EQ(list.error().message(), c.message);
      EXPECT_TRUE(base::is(list.error(), ErrInvalidAllowEntry));
    } else {
      ASSERT_TRUE(list.has_value()) << list.error().message();
      EXPECT_EQ(list->String(), c.entry);
    }
  }
}

TEST(ParseAllowlist, DuplicatesDroppedFirstStaysFirst) {
  auto list =
      ParseAllowlist({"https://localhost:8080", "3000", "localhost:3000", "LOCALHOST:3000",
                      "127.0.0.1:3000", "[::1]:3000", "http://localhost:3000/x", "127.0.0.2:8080"});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->String(), "localhost:8080, localhost:3000, 127.0.0.2:8080");
  EXPECT_EQ(list->firstTarget(), "http://localhost:8080");
  EXPECT_FALSE(list->Empty());
  // One bad entry spoils the whole list.
  EXPECT_FALSE(ParseAllowlist({"3000", "4000", "nope"}).has_value());
  Allowlist empty = *ParseAllowlist({});
  EXPECT_TRUE(empty.Empty());
  EXPECT_EQ(empty.String(), "");
  EXPECT_FALSE(empty.firstTarget().has_value());
}

// A target from the assistant against the list {localhost:3000, 127.0.0.2:8080}: the reason of
// its refusal, or "" when it passes both checks.
TEST(LocalTarget, SpellingsAndOutcomes) {
  struct Case {
    std::string target;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"http://localhost:3000", ""},
      {"https://localhost:3000/api?x=1", ""},
      {" http://LOCALHOST:3000/ ", ""},
      {"http://127.0.0.1:3000", ""},
      {"http://[::1]:3000", ""},
      {"http://[0:0:0:0:0:0:0:1]:3000", ""},
      {"http://[::ffff:127.0.0.1]:3000", ""},
      {"http://user:pw@localhost:3000/", ""},
      {"http://127.0.0.2:8080", ""},
      {"http://localhost", "target.not_allowed"},
      {"http://localhost:3001", "target.not_allowed"},
      {"http://127.0.0.1:8080", "target.not_allowed"},
      {"http://127.0.0.3:3000", "target.not_allowed"},
      {"http://192.168.1.10:3000", "target.not_local"},
      {"http://example.com:3000", "target.not_local"},
      {"http://localhost.:3000", "target.not_local"},
      {"http://0.0.0.0:3000", "target.not_local"},
      {"http://[::]:3000", "target.not_local"},
      {"http://[::1%25lo]:3000", "target.not_local"},
      {"http://[fe80::1%25eth0]:3000", "target.not_local"},
      {"http://localhost:3000@evil.example/", "target.not_local"},
      {"http://evil.example#@localhost:3000", "target.not_local"},
      {"http://127.1:3000", "target.invalid"},
      {"http://0x7f.0.0.1:3000", "target.invalid"},
      {"http://0177.0.0.1:3000", "target.invalid"},
      {"http://2130706433:3000", "target.invalid"},
      {"http://loc%61lhost:3000", "target.invalid"},
      {"http://localhost\\@evil.example:3000", "target.invalid"},
      {"http://localhost:3000\\.evil.example", "target.invalid"},
      {"localhost:3000", "target.invalid"},
      {"127.0.0.1:3000", "target.invalid"},
      {"file:///etc/passwd", "target.invalid"},
      {"http:localhost:3000", "target.invalid"},
      {"ftp://localhost:3000", "target.invalid"},
      {"http:///3000", "target.invalid"},
      {"", "target.invalid"},
  };
  Allowlist list = *ParseAllowlist({"localhost:3000", "127.0.0.2:8080"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    base::Result<net::URL> u = localTarget(c.target);
    base::Status err = u ? list.check(*u) : u.error();
    EXPECT_EQ(toolReason(err), c.reason);
    if (!u) {
      EXPECT_EQ(toolErrorOf(err)->detail, "");
      EXPECT_EQ(toolErrorOf(err)->hint, "");
    }
  }
  // Not local comes before the list: also with nothing allowed.
  EXPECT_EQ(toolReason(localTarget("http://10.0.0.1:3000").error()), "target.not_local");
}

TEST(Check, RefusalTellsTheAssistantToAskTheUser) {
  Allowlist list = *ParseAllowlist({"localhost:3000"});
  base::Status err = list.check(*localTarget("http://127.0.0.1:8080/x"));
  ASSERT_NE(toolErrorOf(err), nullptr);
  EXPECT_EQ(err.message(), "target.not_allowed");
  EXPECT_EQ(toolErrorOf(err)->detail, "allowed local targets: localhost:3000");
  EXPECT_EQ(toolErrorOf(err)->hint,
            "Local targets are approved by the user, not by the assistant. Do not retry with "
            "another port. If the "
            "user wants localhost:8080, ask them to add \"--allow\", \"localhost:8080\" to the "
            "args of 'quillmar mcp' "
            "in the MCP client config (or \"localhost:8080\" to \"mcp_allow\" in the quillmar CLI "
            "config file) and "
            "restart the MCP server.");
  base::Status none = ParseAllowlist({})->check(*localTarget("https://[::1]"));
  EXPECT_EQ(toolErrorOf(none)->detail, "no local targets are allowed");
  EXPECT_NE(toolErrorOf(none)->hint.find("If the user wants localhost:443, ask"),
            std::string::npos);
}

TEST(Hosts, LoopbackPortAndCanonicalForms) {
  for (std::string_view h :
       {"localhost", "LocalHost", "127.0.0.1", "127.9.8.7", "::1", "::ffff:127.0.0.5"})
    EXPECT_TRUE(loopbackHost(h)) << h;
  for (std::string_view h :
       {"localhost.", "127.1", "::1%lo", "0.0.0.0", "::", "10.0.0.1", "example.com", ""})
    EXPECT_FALSE(loopbackHost(h)) << h;
  for (std::string_view p : {"1", "80", "65535"}) EXPECT_TRUE(validPort(p)) << p;
  for (std::string_view p : {"0", "65536", "080", "+80", "-1", "", "8o", " 80"})
    EXPECT_FALSE(validPort(p)) << p;
  EXPECT_EQ(canonicalHost("LOCALHOST"), "localhost");
  EXPECT_EQ(canonicalHost("0:0:0:0:0:0:0:1"), "localhost");
  EXPECT_EQ(canonicalHost("::FFFF:127.0.0.1"), "localhost");
  EXPECT_EQ(canonicalHost("127.0.0.2"), "127.0.0.2");
  EXPECT_EQ(canonicalHost("0:0::FFFF:127.0.0.2"), "::ffff:127.0.0.2");
  EXPECT_EQ(canonicalHost("Example.COM"), "example.com");
}

}  // namespace
}  // namespace quillmar::mcplocal
