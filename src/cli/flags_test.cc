/*
 * Runs argument lists through the flag parser and the helpers built on it, then compares the bound
 * variables, the leftover arguments, the printed text and the returned error. Command supplies the
 * usual set: its constructor ties eight flags to its own fields and collects the parser's output
 * in a string. Table tests build a new Command for each row, so that no value, list entry or
 * output carries over. One expected listing is checked against usage() and against what failed
 * parses and help requests print.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli/usage.h"

namespace quillmar::cli {
namespace {

using namespace std::chrono_literals;

// A repeatable flag, like --allow given several times.
class ListValue final : public Value {
 public:
  // The parser puts its own prefix before the error returned here, so --allow= ends as `invalid
  // value "" for flag -allow: empty entry`. Each accepted call appends, which keeps entries in the
  // order given.
  base::Error Set(std::string_view text) override {
    if (text.empty()) return base::Error::New("empty entry");
    items.emplace_back(text);
    return {};
  }
  std::string String() const override {
    std::string out;
    // An empty `out` means that no entry has been written yet, which holds because Set refuses
    // empty entries. Items a and b give "a,b"; no items give an empty string.
    for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
    return out;
  }
  std::vector<std::string> items;
};

// The flags of a typical command, with everything the parser saw.
struct Command {
  // The flags write straight into these fields and the output callback holds `this`, so a Command
  // has to stay where it was built. The bool and number fields have no initialiser of their own;
  // the defaults passed here are what they hold when a flag is not given.
  explicit Command(std::string name = "tail") : flags(std::move(name)) {
    flags.boolVar(headers, "headers", false, "показать заголовки");
    flags.boolVar(color, "color", true, "цветной вывод");
    flags.stringVar(server, "server", "https://api.example.test", "адрес сервиса");
    flags.stringVar(output, "o", "", "файл");
    flags.intVar(limit, "limit", 0, "сколько запросов");
    flags.int64Var(bodyMax, "body-max", 65536, "лимит тела");
    flags.durationVar(wait, "wait", 30s, "ожидание");
    // The line break in the help text becomes a second indented line in the listing.
    flags.var(allow, "allow", "разрешённый адрес\nможно повторять");
    flags.setOutput([this](std::string_view text) { printed += text; });
  }
  FlagSet flags;
  bool headers, color;
  std::string server, output;
  int limit;
  int64_t bodyMax;
  base::Duration wait;
  ListValue allow;
  std::string printed;
};

// Each row states the whole expected result, not just what its arguments change, so a flag that
// disturbs another field fails here too. `rest` is what args() holds after the parse.
TEST(FlagsTest, ParsesBothDashFormsValuesAndBooleans) {
  struct Case {
    std::vector<std::string> args;
    bool headers, color;
    std::string server;
    int limit;
    int64_t bodyMax;
    base::Duration wait;
    std::vector<std::string> allow, rest;
  };
  const std::string def = "https://api.example.test";
  // A value may follow "=" or be the next argument. Only the first "=" splits, so -server=a=b
  // gives "a=b", and --server= gives an empty string instead of taking the next argument. After
  // -limit, -3 is read as its value although it starts with a dash. 9000000000 does not fit in 32
  // bits, which shows that body-max is parsed at its full 64-bit width.
  const std::vector<Case> cases = {
      {{}, false, true, def, 0, 65536, 30s, {}, {}},
      {{"-headers"}, true, true, def, 0, 65536, 30s, {}, {}},
      {{"--headers=false", "--color=false"}, false, false, def, 0, 65536, 30s, {}, {}},
      {{"-color=0", "-headers=T"}, true, false, def, 0, 65536, 30s, {}, {}},
      // a boolean takes no separate value: "false" is the first positional argument
      {{"--headers", "false"}, true, true, def, 0, 65536, 30s, {}, {"false"}},
      {{"-server", "http://a", "--limit=7"}, false, true, "http://a", 7, 65536, 30s, {}, {}},
      {{"--server=", "-limit", "-3"}, false, true, "", -3, 65536, 30s, {}, {}},
      {{"-server=a=b"}, false, true, "a=b", 0, 65536, 30s, {}, {}},
      {{"--body-max", "+9000000000", "--wait=1m30s"}, false, true, def, 0, 9000000000, 90s, {}, {}},
      {{"--allow", "localhost:3000", "-allow=127.0.0.1:8080"},
       false,
       true,
       def,
       0,
       65536,
       30s,
       {"localhost:3000", "127.0.0.1:8080"},
       {}},
      // a value may look like a flag
      {{"-server", "-headers"}, false, true, "-headers", 0, 65536, 30s, {}, {}},
      // stop at the first non-flag; "-" alone is not a flag
      {{"ab12", "--headers"}, false, true, def, 0, 65536, 30s, {}, {"ab12", "--headers"}},
      {{"-headers", "-", "-limit=1"}, true, true, def, 0, 65536, 30s, {}, {"-", "-limit=1"}},
      // a lone "--" is consumed and ends the flags
      {{"-headers", "--", "--limit=1"}, true, true, def, 0, 65536, 30s, {}, {"--limit=1"}},
      {{"--", "--"}, false, true, def, 0, 65536, 30s, {}, {"--"}},
  };
  for (const auto& c : cases) {
    Command cmd;
    const std::string label = testing::PrintToString(c.args);
    // A status converts to true when it holds an error, so success is the false case.
    ASSERT_FALSE(cmd.flags.parse(c.args)) << label;
    EXPECT_EQ(cmd.headers, c.headers) << label;
    EXPECT_EQ(cmd.color, c.color) << label;
    EXPECT_EQ(cmd.server, c.server) << label;
    EXPECT_EQ(cmd.limit, c.limit) << label;
    EXPECT_EQ(cmd.bodyMax, c.bodyMax) << label;
    EXPECT_EQ(cmd.wait, c.wait) << label;
    EXPECT_EQ(cmd.allow.items, c.allow) << label;
    EXPECT_EQ(cmd.flags.args(), c.rest) << label;
    EXPECT_EQ(cmd.printed, "") << label;
  }
}

// Tests compare this text whole, so a changed name, help text or default in Command has to be
// changed here as well. Flags stand in name order, not in the order they were registered. A
// default appears only when it is not the zero value: -limit (0), -headers (false) and -o (empty)
// show none. String defaults are quoted, the others are not.
const char kListing[] =
    "Usage of tail:\n"
    "  -allow value\n"
    "    \tразрешённый адрес\n"
    "    \tможно повторять\n"
    "  -body-max int\n"
    "    \tлимит тела (default 65536)\n"
    "  -color bool\n"
    "    \tцветной вывод (default true)\n"
    "  -headers bool\n"
    "    \tпоказать заголовки\n"
    "  -limit int\n"
    "    \tсколько запросов\n"
    "  -o string\n"
    "    \tфайл\n"
    "  -server string\n"
    "    \tадрес сервиса (default \"https://api.example.test\")\n"
    "  -wait duration\n"
    "    \tожидание (default 30s)\n";

TEST(FlagsTest, UsageListsFlagsInNameOrderWithTypesAndNonZeroDefaults) {
  Command cmd;
  EXPECT_EQ(cmd.flags.usage(), kListing);
  // A set without flags still prints its heading, and a name of two words is kept as it is.
  FlagSet empty("endpoints create");
  EXPECT_EQ(empty.usage(), "Usage of endpoints create:\n");
}

TEST(FlagsTest, HelpRequestPrintsTheListingAndReturnsErrHelp) {
  // Help is recognised under its short and long name, after one dash or two, and even with a value
  // attached.
  for (const std::string spelling : {"-h", "-help", "--h", "--help", "-help=1"}) {
    Command cmd;
    const base::Status err =
        cmd.flags.parse(std::vector<std::string>{"-headers", spelling, "-limit=5"});
    EXPECT_TRUE(err.same(ErrHelp)) << spelling;
    EXPECT_EQ(cmd.printed, kListing) << spelling;
    EXPECT_EQ(cmd.limit, 0) << spelling;  // nothing after the help request is applied
  }
  // A command that defines -h itself gets its flag instead.
  FlagSet flags("x");
  bool h = false;
  flags.boolVar(h, "h", false, "");
  EXPECT_FALSE(flags.parse(std::vector<std::string>{"-h"}));
  EXPECT_TRUE(h);
}

TEST(FlagsTest, FailuresPrintMessageAndListingAndReturnTheMessage) {
  // Messages name the flag with one dash however it was typed, and quote the value unchanged, so
  // the space in " 1" stays visible. Names are case-sensitive. 99999999999 is a well-formed number
  // too large for a 32-bit int, hence "out of range", while 2.5 is no integer at all and gives a
  // parse error. A duration needs its unit, so a bare 15 fails. Three dashes, or no name before
  // "=", count as bad syntax and not as an unknown flag.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-headers", "-Headers"}, "flag provided but not defined: -Headers"},
      {{"--server"}, "flag needs an argument: -server"},
      {{"-headers", "-limit"}, "flag needs an argument: -limit"},
      {{"--limit=ten"}, "invalid value \"ten\" for flag -limit: parse error"},
      {{"--limit", "2.5"}, "invalid value \"2.5\" for flag -limit: parse error"},
      {{"--limit", "99999999999"},
       "invalid value \"99999999999\" for flag -limit: value out of range"},
      {{"--limit", " 1"}, "invalid value \" 1\" for flag -limit: parse error"},
      {{"--wait", "15"}, "invalid value \"15\" for flag -wait: parse error"},
      {{"--headers=yes"}, "invalid boolean value \"yes\" for -headers: parse error"},
      {{"--allow="}, "invalid value \"\" for flag -allow: empty entry"},
      {{"---headers"}, "bad flag syntax: ---headers"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, message] : cases) {
    Command cmd;
    const base::Status err = cmd.flags.parse(args);
    ASSERT_TRUE(err) << message;
    // parseFlags tells a mistake from a help request by ErrHelp, so the two must stay distinct.
    EXPECT_FALSE(err.same(ErrHelp));
    EXPECT_EQ(err.message(), message);
    // The output gets the message and the full listing; the returned error carries the message
    // alone.
    EXPECT_EQ(cmd.printed, message + "\n" + kListing);
  }
}

TEST(FlagsTest, IsSetTellsGivenFlagsFromDefaults) {
  Command cmd;
  // The value given for -server equals its default, so isSet can be true only if it records that
  // the flag appeared, not that its value differs.
  ASSERT_FALSE(
      cmd.flags.parse(std::vector<std::string>{"--server=https://api.example.test", "-o", "x"}));
  EXPECT_TRUE(cmd.flags.isSet("server"));
  EXPECT_TRUE(cmd.flags.isSet("o"));
  EXPECT_FALSE(cmd.flags.isSet("limit"));
  EXPECT_FALSE(cmd.flags.isSet("missing"));
}

TEST(FlagsTest, DescribeGivesTheListingsFlagsWithWhatCompletesThem) {
  Command cmd;
  cmd.flags.complete("o", Completion::file());
  cmd.flags.complete("server", Completion::choices({"a", "b"}));
  cmd.flags.completeArgument(Completion::endpoint());
  std::vector<FlagInfo> flags = cmd.flags.describe();
  std::vector<std::string> names;
  for (const FlagInfo& f : flags) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"allow", "body-max", "color", "headers", "limit", "o",
                                             "server", "wait"}));
  // The fixed indexes below rely on the name order just checked: 3 is headers, 4 limit, 5 o and 6
  // server.
  const FlagInfo& server = flags[6];
  EXPECT_EQ(server.typeName, "string");
  EXPECT_EQ(server.help, "адрес сервиса (default \"https://api.example.test\")");
  EXPECT_FALSE(server.isBool);
  EXPECT_EQ(server.completion.kind, Completion::Kind::words);
  EXPECT_EQ(server.completion.words, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(flags[3].isBool);
  EXPECT_EQ(flags[3].help, "показать заголовки");
  EXPECT_EQ(flags[5].completion.kind, Completion::Kind::file);
  // A flag for which complete() was not called reports `none`.
  EXPECT_EQ(flags[4].completion.kind, Completion::Kind::none);
  EXPECT_EQ(cmd.flags.argumentCompletion().kind, Completion::Kind::endpoint);
}

// With an inspector in place, parse() passes the set to it and returns ErrHelp without handling
// the arguments: --limit 3 is not applied, --nope is not reported and nothing is printed.
TEST(FlagsTest, AnInspectorIsHandedTheSetInsteadOfAParse) {
  std::vector<std::string> seen;
  FlagSet::setInspector([&seen](const FlagSet& set) { seen.push_back(set.name()); });
  Command cmd;
  const base::Status inspected =
      cmd.flags.parse(std::vector<std::string>{"--limit", "3", "--nope"});
  // The inspector is set through a static function and refers to the local `seen`, so it has to be
  // removed before this test returns. The parse at the end also needs it gone, since it expects
  // the ordinary error.
  FlagSet::setInspector(nullptr);
  EXPECT_TRUE(inspected.same(ErrHelp));
  EXPECT_EQ(seen, std::vector<std::string>{"tail"});
  EXPECT_EQ(cmd.printed, "");
  EXPECT_EQ(cmd.limit, 0);
  EXPECT_EQ(cmd.flags.parse(std::vector<std::string>{"--nope"}).message(),
            "flag provided but not defined: -nope");
}

TEST(UsageTest, ParseFlagsWrapsFailuresButNotHelp) {
  Command cmd;
  const base::Status help = parseFlags(cmd.flags, std::vector<std::string>{"--help"});
  EXPECT_TRUE(help.same(ErrHelp));
  // A help request carries no usageError, so it is not mistaken for a wrong invocation.
  EXPECT_EQ(base::as<usageError>(help), nullptr);

  const base::Status bad = parseFlags(cmd.flags, std::vector<std::string>{"--nope"});
  const usageError* usage = base::as<usageError>(bad);
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(bad.message(), "flag provided but not defined: -nope");
  EXPECT_EQ(usage->err.message(), bad.message());

  // A set that has just failed can parse again, and the earlier error does not linger.
  EXPECT_FALSE(parseFlags(cmd.flags, std::vector<std::string>{"-headers"}));
}

TEST(UsageTest, ParseArgsTakesOnePositionalAnywhere) {
  struct Case {
    std::vector<std::string> args;
    std::string positional;
    bool headers;
    int limit;
  };
  // For --limit 3 ab12cd34 --headers, the first pass sets the limit and stops at ab12cd34, and the
  // second starts after it and sets headers. In the last row the first pass consumes "--" and
  // leaves -x, which is taken as the positional argument despite its dash. Having no positional
  // argument is a success with an empty string.
  const std::vector<Case> cases = {
      {{}, "", false, 0},
      {{"--headers"}, "", true, 0},
      {{"ab12cd34"}, "ab12cd34", false, 0},
      {{"ab12cd34", "--headers"}, "ab12cd34", true, 0},
      {{"--limit", "3", "ab12cd34", "--headers"}, "ab12cd34", true, 3},
      {{"--headers", "ab12cd34"}, "ab12cd34", true, 0},
      {{"--headers", "--", "-x"}, "-x", true, 0},
  };
  for (const auto& c : cases) {
    Command cmd;
    const std::string label = testing::PrintToString(c.args);
    auto got = parseArgs(cmd.flags, c.args);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(got.has_value()) << label << ": " << got.error().message();
    EXPECT_EQ(*got, c.positional) << label;
    EXPECT_EQ(cmd.headers, c.headers) << label;
    EXPECT_EQ(cmd.limit, c.limit) << label;
  }
}

TEST(UsageTest, ParseArgsRejectsExtraArgumentsAndPassesFlagErrors) {
  Command cmd;
  // Here "tail" is the positional argument. The second pass stops at ab12cd34, so that word and
  // everything after it, --headers included, is reported as extra text.
  auto extra = parseArgs(cmd.flags, std::vector<std::string>{"tail", "ab12cd34", "--headers", "x"});
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().message(), "лишние аргументы: ab12cd34 --headers x");
  EXPECT_NE(base::as<usageError>(extra.error()), nullptr);
  EXPECT_FALSE(cmd.headers);  // flags after a second positional argument are not applied

  // "--" after the positional argument ends the flags, so what follows is extra.
  Command dashes;
  auto afterDashes =
      parseArgs(dashes.flags, std::vector<std::string>{"ab12cd34", "--", "--headers"});
  ASSERT_FALSE(afterDashes.has_value());
  EXPECT_EQ(afterDashes.error().message(), "лишние аргументы: --headers");

  Command cmd2;
  // This time --headers directly follows the positional argument, so the second pass applies it
  // before stopping at 42, and the failure does not undo it.
  auto two = parseArgs(cmd2.flags, std::vector<std::string>{"ab12cd34", "--headers", "42"});
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message(), "лишние аргументы: 42");
  EXPECT_TRUE(cmd2.headers);

  Command cmd3;
  // An error in the second pass is wrapped just like one in the first.
  auto late = parseArgs(cmd3.flags, std::vector<std::string>{"ab12cd34", "--nope"});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "flag provided but not defined: -nope");
  EXPECT_NE(base::as<usageError>(late.error()), nullptr);

  Command cmd4;
  auto help = parseArgs(cmd4.flags, std::vector<std::string>{"ab12cd34", "-h"});
  ASSERT_FALSE(help.has_value());
  EXPECT_TRUE(help.error().same(ErrHelp));
}

TEST(UsageTest, UsagefFormatsAndKeepsWrappedErrors) {
  const base::Error unknown = usagef("неизвестная команда %q, попробуйте quillmar help", "HELP");
  EXPECT_EQ(unknown.message(), "неизвестная команда \"HELP\", попробуйте quillmar help");
  ASSERT_NE(base::as<usageError>(unknown), nullptr);

  const base::Error sentinel = base::Error::New("apiclient: not found");
  // The sentinel's text goes into the message and the error itself becomes a cause, which is how
  // base::is still finds it.
  const base::Error wrapped = usagef("адрес: %w", sentinel);
  EXPECT_EQ(wrapped.message(), "адрес: apiclient: not found");
  EXPECT_TRUE(base::is(wrapped, sentinel));

  // Deeper in a chain the usage error is still found.
  const base::Error outer =
      base::Errorf("endpoints: {}", usageError::Wrap(base::Error::New("укажите адрес")));
  const usageError* inner = base::as<usageError>(outer);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->err.message(), "укажите адрес");
}

}  // namespace
}  // namespace quillmar::cli
