// The command line as a user meets it: help, version, unknown commands, the configuration
// display and the ".old" clean-up, checked on the built executables byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"

namespace quillmar::testsupport {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const Millis kLimit{20000};

RunResult quillmar(const std::vector<std::string>& args, const Env& env,
                   const fs::path& exe = testpaths::kQuillmarExe) {
  return run(exe, args, {.env = env, .timeout = kLimit});
}

std::string helpText() { return readFile(fs::path(testpaths::kTestdata) / "help.txt"); }

TEST(Help, EverySpellingPrintsTheSameTextAndSucceeds) {
  TempHome home;
  const std::string expected = helpText();
  ASSERT_FALSE(expected.empty());
  const std::vector<std::vector<std::string>> invocations = {
      {}, {"help"}, {"-h"}, {"--help"}, {"help", "login"}, {"--help", "--no-such-flag"},
  };
  for (const auto& args : invocations) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = quillmar(args, home.env());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Help, CommandColumnIsTwelveCharactersWide) {
  TempHome home;
  RunResult r = quillmar({"help"}, home.env());
  // Every command line starts its description at the same byte, and the mcp continuation
  // lines up under it.
  for (std::string_view name : {"login", "tunnel", "endpoints", "tail", "replay", "export", "mcp",
                                "update", "config", "version"}) {
    std::string line = "\n  " + std::string(name) + std::string(12 - name.size(), ' ');
    EXPECT_THAT(r.out, HasSubstr(line)) << name;
  }
  EXPECT_THAT(r.out, HasSubstr("\n" + std::string(14, ' ') + "с повтором на localhost"));
}

TEST(Dispatch, OnlyExactSpellingsAreCommands) {
  TempHome home;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HELP", "\"HELP\""},
      {"-help", "\"-help\""},
      {"--h", "\"--h\""},
      {"-version", "\"-version\""},
      {"Version", "\"Version\""},
      {"tails", "\"tails\""},
      {"say \"hi\"\x1b", "\"say \\\"hi\\\"\\x1b\""},
  };
  for (const auto& [command, quoted] : cases) {
    SCOPED_TRACE(command);
    RunResult r = quillmar({command, "--server", "https://example.test"}, home.env());
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ошибка: неизвестная команда " + quoted + ", попробуйте quillmar help\n");
  }
}

TEST(Version, PrintsVersionAndCommitWhenTheBuildHasOne) {
  TempHome home;
  struct Case {
    const char* exe;
    std::vector<std::string> args;
    std::string out;
    std::string err = "";
  };
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  std::string own = std::string("quillmar ") + QUILLMAR_BUILD_VERSION;
  if (!std::string_view(QUILLMAR_BUILD_COMMIT).empty()) own += " (" QUILLMAR_BUILD_COMMIT ")";
  // A build that must verify releases but has no key to do it with says so.
  std::string ownWarning;
  if (std::string_view(QUILLMAR_BUILD_SIGNATURE_MODE) != "optional" &&
      std::string_view(QUILLMAR_BUILD_SIGNING_KEY).empty()) {
    ownWarning =
        "внимание: сборка без ключа подписи выпусков: самообновление отключено — "
        "переустановите клиент установщиком с сайта\n";
  }
  const std::vector<Case> cases = {
      {testpaths::kReleaseExe, {"version"}, "quillmar 2026.10.26.1157\n"},
      {testpaths::kReleaseExe, {"-v"}, "quillmar 2026.10.26.1157\n"},
      {testpaths::kReleaseExe, {"--version", "extra", "-h"}, "quillmar 2026.10.26.1157\n"},
      {testpaths::kCommitExe, {"version"}, "quillmar 2026.10.26.1157 (" + commit + ")\n"},
      {testpaths::kCommitExe, {"--version"}, "quillmar 2026.10.26.1157 (" + commit + ")\n"},
      {testpaths::kQuillmarExe, {"version"}, own + "\n", ownWarning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.exe) + " " + ::testing::PrintToString(c.args));
    RunResult r = quillmar(c.args, home.env(), c.exe);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(OldExecutable, RemovedByAnyCommandButNotByABareRun) {
  struct Case {
    std::vector<std::string> args;
    bool removed;
  };
  const std::vector<Case> cases = {
      {{}, false},        {{"version"}, true},         {{"help"}, true},
      {{"config"}, true}, {{"no-such-command"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TempHome home;
    // A copy, because the clean-up looks beside the real file that is running.
    fs::path exe = home.root() / "bin" / "quillmar";
    fs::create_directories(exe.parent_path());
    fs::copy_file(testpaths::kReleaseExe, exe);
    fs::path old = exe.string() + ".old";
    writeFile(old, "previous executable");
    // Through a symbolic link, as installers often do: the clean-up must resolve it.
    fs::path link = home.root() / "quillmar-link";
    fs::create_symlink(exe, link);
    writeFile(link.string() + ".old", "not ours");

    RunResult r = quillmar(c.args, home.env(), link);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(fs::exists(old), !c.removed);
    EXPECT_TRUE(fs::exists(link.string() + ".old"));
  }
}

class ConfigCommand : public ::testing::Test {
 protected:
  TempHome home;
  const std::string defaultServer = QUILLMAR_BUILD_DEFAULT_SERVER;

  RunResult config(const std::vector<std::string>& extra = {}, Env env = {}) {
    Env full = home.env();
    for (auto& [k, v] : env) full[k] = v;
    std::vector<std::string> args{"config"};
    args.insert(args.end(), extra.begin(), extra.end());
    return quillmar(args, full);
  }
};

TEST_F(ConfigCommand, WithoutAFileShowsTheDefaultsAndCreatesNothing) {
  RunResult r = config();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "файл:   " + home.configFile().string() + "\nсервер: " + defaultServer +
                       "\nтокен:  не задан\n");
  EXPECT_TRUE(fs::is_empty(home.configDir()));

  fs::path elsewhere = home.root() / "missing" / "dir" / "c.json";
  r = config({}, {{"QUILLMAR_CONFIG", elsewhere.string()}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "файл:   " + elsewhere.string() + "\nсервер: " + defaultServer +
                       "\nтокен:  не задан\n");
  EXPECT_FALSE(fs::exists(home.root() / "missing"));
}

TEST_F(ConfigCommand, ShowsTheStoredFileAndNeverTheToken) {
  writeFile(home.configFile(),
            R"({"server": "https://hooks.example.test/", "token": "qm_secret_value",
                "mcp_allow": ["localhost:3000", "127.0.0.1:8080"], "future": 1})");
  const std::string expected = "файл:   " + home.configFile().string() +
                               "\nсервер: https://hooks.example.test/\nтокен:  задан\n"
                               "mcp_allow: localhost:3000, 127.0.0.1:8080\n";
  // Further arguments are not parsed, and neither --server nor QUILLMAR_SERVER applies here.
  const std::vector<std::vector<std::string>> extras = {
      {}, {"-h"}, {"--server", "http://elsewhere.test"}, {"--no-such-flag", "x"}};
  for (const auto& extra : extras) {
    SCOPED_TRACE(::testing::PrintToString(extra));
    RunResult r = config(extra, {{"QUILLMAR_SERVER", "https://env.example.test"}});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr("qm_secret_value")));
  }
}

TEST_F(ConfigCommand, AnEmptyObjectMeansTheDefaultOrigin) {
  writeFile(home.configFile(), "{}");
  RunResult r = config();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "файл:   " + home.configFile().string() + "\nсервер: " + defaultServer +
                       "\nтокен:  не задан\n");
}

TEST_F(ConfigCommand, AnUnreadableFileIsOneErrorLine) {
  const std::string path = home.configFile().string();
  struct Case {
    std::string content;  // empty: the path is a directory
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"{\"server\": ", "ошибка: parse " + path + ": "},
      {"{\"server\": 42}", "ошибка: parse " + path + ": "},
      {"", "ошибка: read " + path + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    fs::remove_all(home.configFile());
    if (c.content.empty()) {
      fs::create_directories(home.configFile());
    } else {
      writeFile(home.configFile(), c.content);
    }
    RunResult r = config();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith(c.prefix));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST(Flags, HelpAndUndefinedFlagOfACommand) {
  TempHome home;
  RunResult probe = quillmar({"login", "-h"}, home.env());

  // The help request: the listing only, no error line, success.
  EXPECT_EQ(probe.exitCode, 0);
  EXPECT_EQ(probe.out, "");
  EXPECT_THAT(probe.err, StartsWith("Usage of login:\n"));
  EXPECT_THAT(probe.err, ::testing::Not(HasSubstr("ошибка:")));

  // An undefined flag: the parser's message and listing, then the frame's line with the same
  // message, exit code 2.
  RunResult r = quillmar({"login", "--no-such-flag"}, home.env());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  size_t usage = r.err.find("Usage of login:\n");
  ASSERT_NE(usage, std::string::npos) << r.err;
  std::string message = r.err.substr(0, r.err.find('\n'));
  EXPECT_THAT(message, HasSubstr("no-such-flag"));
  EXPECT_THAT(r.err, ::testing::EndsWith("\nошибка: " + message + "\n"));
}

}  // namespace
}  // namespace quillmar::testsupport
