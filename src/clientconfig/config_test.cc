/*
 * Exercises the configuration's path, load and save on real files in a temporary home. The fixture
 * clears the variables that steer the path and points them at that home; a test then changes
 * variables or files and checks what comes back, byte for byte where the written format matters.
 * The failure tests check the start of the message, which tells the step that failed, and the save
 * tests among them also look for what stood in the directory before and for no leftover file. The
 * file size limit is set in a child process, because a lowered hard limit would stay with the
 * process that set it.
 */
#include "clientconfig/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "support/process.h"

namespace quillmar::clientconfig {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using testsupport::fileMode;
using testsupport::readFile;
using testsupport::writeFile;

// Points every variable the configuration reads at a fresh temporary home, and puts the
// process environment back afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  // QUILLMAR_CONFIG stays unset, so the path comes from XDG_CONFIG_HOME until a test says
  // otherwise.
  void SetUp() override {
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      // Copied before unsetenv, since the pointer from getenv may not outlive a change of the
      // environment. nullopt keeps an unset variable apart from an empty one.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("HOME", home_.home().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home_.configDir().c_str(), 1);
  }
  // gtest runs this after a failed ASSERT in the test body too, so a broken test does not pass its
  // environment on to the next.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  // Outranks XDG_CONFIG_HOME and HOME, as Path looks at this variable first.
  static void useFile(const fs::path& p) { ::setenv("QUILLMAR_CONFIG", p.c_str(), 1); }
  // Sorted, because directory_iterator promises no order. A temporary file left behind would show
  // up as one more name.
  static std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Clearing and restoring both go by this list: a variable that Path comes to read has to be
  // added, or the tests would depend on the caller's environment.
  static constexpr const char* kVars[] = {"HOME", "XDG_CONFIG_HOME", "QUILLMAR_CONFIG"};
  testsupport::TempHome home_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Each change of the environment stays in force for the steps after it, so their order matters.
TEST_F(ConfigTest, PathFollowsTheEnvironment) {
  EXPECT_EQ(Path().value(), home_.configFile().string());

  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);  // invalid by the base directory rules
  EXPECT_EQ(Path().value(), home_.home().string() + "/.config/quillmar/config.json");

  ::setenv("QUILLMAR_CONFIG", "", 1);  // empty counts as unset
  // Still the path under HOME, because XDG_CONFIG_HOME holds the relative value from the step
  // before.
  EXPECT_EQ(Path().value(), home_.home().string() + "/.config/quillmar/config.json");

  ::setenv("QUILLMAR_CONFIG", "some/relative.json", 1);  // used as it stands
  // Neither a directory nor the usual file name is added, so such a path follows the working
  // directory.
  EXPECT_EQ(Path().value(), "some/relative.json");

  ::unsetenv("QUILLMAR_CONFIG");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  base::Result<std::string> none = Path();
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), StartsWith("resolve config dir: "));
}

TEST_F(ConfigTest, LoadReadsByTheJsonRules) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    Config want;
  };
  const std::string def(DefaultServer);
  // A trailing slash in the server and blanks around the token survive, as loading does not tidy
  // them. A null server decodes to an empty string, which Load then turns into the default, while
  // a null token stays empty.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, {def, "", {}}},
      {"empty object", "{}", {def, "", {}}},
      {"empty server", R"({"server": "", "token": "t"})", {def, "t", {}}},
      {"stored as written",
       R"({"server": "https://h.test/", "token": " t \n", "mcp_allow": ["localhost:3000"]})",
       {"https://h.test/", " t \n", {"localhost:3000"}}},
      {"names without regard to case, unknown members ignored",
       R"({"SERVER": "https://h.test", "Token": "t", "Mcp_Allow": ["a:1", "b:2"], "extra": {"x": [1]}})",
       {"https://h.test", "t", {"a:1", "b:2"}}},
      {"null leaves the zero value",
       R"({"server": null, "token": null, "mcp_allow": null})",
       {def, "", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file of the case before, so that "no file" holds wherever it stands in the list.
    fs::remove_all(home_.configDir());
    fs::create_directories(home_.configDir());
    if (c.content) writeFile(home_.configFile(), *c.content);
    base::Result<Config> got = Load();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Server, c.want.Server);
    EXPECT_EQ(got->Token, c.want.Token);
    EXPECT_EQ(got->MCPAllow, c.want.MCPAllow);
  }
  // Loading never creates anything.
  fs::remove_all(home_.configDir());
  // With the directory gone too, open still gives ENOENT, which Load treats as a missing file and
  // not as a failure.
  ASSERT_TRUE(Load());
  EXPECT_FALSE(fs::exists(home_.configDir()));
}

TEST_F(ConfigTest, LoadFailuresNameThePath) {
  const std::string path = home_.configFile().string();
  struct Case {
    std::string content;  // empty: the path is a directory
    std::string prefix;
  };
  // The first three are read and then refused by the decoder. A directory opens for reading
  // without an error and is turned away by the check for a regular file, hence the other prefix.
  const std::vector<Case> cases = {
      {"{\"server\": \"https://h.test\",}", "parse " + path + ": json: "},
      {"{\"mcp_allow\": \"localhost:3000\"}", "parse " + path + ": json: "},
      {"[]", "parse " + path + ": json: "},
      {"", "read " + path + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    fs::remove_all(home_.configFile());
    if (c.content.empty()) {
      fs::create_directories(home_.configFile());
    } else {
      writeFile(home_.configFile(), c.content);
    }
    base::Result<Config> got = Load();
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), StartsWith(c.prefix));
  }
  // A named pipe in its place is refused at once instead of waiting for a writer.
  fs::remove_all(home_.configFile());
  // A plain read-only open of a pipe without a writer would block, so losing O_NONBLOCK would show
  // as a hanging test.
  ASSERT_EQ(::mkfifo(home_.configFile().c_str(), 0600), 0);
  base::Result<Config> got = Load();
  ASSERT_FALSE(got);
  // The path appears twice: once from Load's prefix and once from the message of the inner read
  // function.
  EXPECT_EQ(got.error().message(), "read " + path + ": " + path + " is not a regular file");
}

TEST_F(ConfigTest, SaveWritesTheWholeFileOwnerOnly) {
  fs::path file = home_.root() / "new" / "nested" / "config.json";
  useFile(file);
  // A Status is true when it holds an error, so ASSERT_FALSE means success. Neither "new" nor
  // "nested" exists yet.
  ASSERT_FALSE(Save("https://h.test", "tok<&>\u2028", {"localhost:3000", "127.0.0.1:8080"}));
  EXPECT_EQ(readFile(file),
            "{\n"
            "  \"server\": \"https://h.test\",\n"
            "  \"token\": \"tok\\u003c\\u0026\\u003e\\u2028\",\n"
            "  \"mcp_allow\": [\n"
            "    \"localhost:3000\",\n"
            "    \"127.0.0.1:8080\"\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(fileMode(file), 0600);
  EXPECT_EQ(fileMode(home_.root() / "new"), 0700);
  EXPECT_EQ(fileMode(home_.root() / "new" / "nested"), 0700);

  base::Result<Config> back = Load();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Token, "tok<&>\u2028");
  EXPECT_EQ(back->MCPAllow, (std::vector<std::string>{"localhost:3000", "127.0.0.1:8080"}));

  // Rewriting replaces the file (whatever its mode was) and leaves no temporary file behind;
  // empty token and allowlist are left out.
  fs::permissions(file, fs::perms(0644));
  // Going from 0644 to 0600 shows that a new file took the place of the old one.
  ASSERT_FALSE(Save("https://h.test", "", {}));
  EXPECT_EQ(readFile(file), "{\n  \"server\": \"https://h.test\"\n}\n");
  EXPECT_EQ(fileMode(file), 0600);
  EXPECT_EQ(entries(file.parent_path()), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigTest, FailedSaveKeepsTheOldFileAndNoTemporary) {
  // The target is a directory: the rename fails after the temporary file was written.
  fs::path dir = home_.root() / "cfg";
  fs::path target = dir / "config.json";
  // The entry inside keeps the target from being an empty directory.
  fs::create_directories(target / "occupied");
  useFile(target);
  base::Status err = Save("https://h.test", "t", {});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), StartsWith("replace " + target.string() + ": "));
  EXPECT_EQ(entries(dir), std::vector<std::string>{"config.json"});

  // The directory cannot be created because a file stands in its way.
  writeFile(home_.root() / "blocker", "x");
  useFile(home_.root() / "blocker" / "config.json");
  err = Save("https://h.test", "t", {});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), StartsWith("create config dir: "));
}

// Saves with a 64-byte file size limit, prints the error and exits 0 when there was one.
[[noreturn]] void saveUnderFileSizeLimit() {
  ::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write past 64 bytes fails with an error instead of killing the
  // process; the 4096-byte token makes sure that the content goes past it.
  rlimit limit{64, 64};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  base::Status err = Save("https://new.test", std::string(4096, 't'), {});
  std::fprintf(stderr, "%s\n", err.message().c_str());
  std::exit(err ? 0 : 1);
}

TEST_F(ConfigTest, SaveThatFailsWhileWritingLeavesTheOldFile) {
  fs::path dir = home_.root() / "full";
  fs::path target = dir / "config.json";
  writeFile(target, "{\"server\": \"https://old.test\"}");
  useFile(target);
  // In a child process whose file size limit stops the write part-way, as a full disk would.
  EXPECT_EXIT(saveUnderFileSizeLimit(), ::testing::ExitedWithCode(0), "^write config: ");
  // The child worked in the same directory, so the parent sees what the failed save left there.
  EXPECT_EQ(readFile(target), "{\"server\": \"https://old.test\"}");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigTest, SaveIntoAReadOnlyDirectoryLeavesTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not restrict the superuser";
  fs::path dir = home_.root() / "ro";
  fs::path target = dir / "config.json";
  writeFile(target, "{\"server\": \"https://old.test\"}");
  // 0500 has no write bit for group or others, so Save does not reset the directory to 0700, which
  // would let the write through.
  fs::permissions(dir, fs::perms(0500));
  useFile(target);
  base::Status err = Save("https://new.test", "t", {});
  // Put back before the assertions: a failed ASSERT returns at once, and the directory's content
  // could not be removed while it is read-only.
  fs::permissions(dir, fs::perms(0700));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), StartsWith("create temp config: "));
  EXPECT_EQ(readFile(target), "{\"server\": \"https://old.test\"}");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"config.json"});
}

}  // namespace
}  // namespace quillmar::clientconfig
