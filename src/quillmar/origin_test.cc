/*
 * Pins down how an origin is chosen, checked and recognised as local. The first three tests feed
 * tables of input straight to checkServer, isLocalHost and serverFlagOf, which need no set-up. The
 * loadConfig tests use a fixture that points QUILLMAR_CONFIG at a temporary file and puts the
 * process environment back afterwards. Error texts are compared in full where this program words
 * them, so a changed message needs a changed table.
 */
#include "quillmar/origin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/process.h"

namespace quillmar::app {
namespace {

using ::testing::StartsWith;

// A Status is true when it holds an error, so EXPECT_FALSE means the origin was accepted.
TEST(CheckServer, AcceptsHttpsAndPlainHttpOnlyToThisMachine) {
  for (std::string_view ok : {
           "https://api.example.test",
           "HTTPS://api.example.test:8443",
           "https://user:pw@api.example.test/base?x=1",  // path, query and user not checked
           "http://localhost:8080",
           "Http://localhost",
           "http://127.0.0.1:8080",
           "http://127.45.6.7",
           "http://[::1]:8080",
           "http://[::ffff:127.0.0.1]:9000",
       }) {
    EXPECT_FALSE(checkServer(ok)) << ok;
  }
  struct Refused {
    std::string origin;
    std::string message;
  };
  const std::vector<Refused> refused = {
      {"http://api.example.test",
       "адрес \"http://api.example.test\" без https: токен ушёл бы открытым текстом"},
      {"http://LOCALHOST:8080",
       "адрес \"http://LOCALHOST:8080\" без https: токен ушёл бы открытым текстом"},
      {"http://localhost.evil.test",
       "адрес \"http://localhost.evil.test\" без https: токен ушёл бы открытым текстом"},
      {"http://localhost@evil.test",
       "адрес \"http://***@evil.test\" без https: токен ушёл бы открытым текстом"},
      {"http://128.0.0.1", "адрес \"http://128.0.0.1\" без https: токен ушёл бы открытым текстом"},
      {"http://[::2]:80", "адрес \"http://[::2]:80\" без https: токен ушёл бы открытым текстом"},
      {"api.example.test", "некорректный адрес сервиса \"api.example.test\""},
      {"localhost:8080", "некорректный адрес сервиса \"localhost:8080\""},
      {"https://", "некорректный адрес сервиса \"https://\""},
      {"https://:443", "некорректный адрес сервиса \"https://:443\""},
      {"https://exa mple.test", "некорректный адрес сервиса \"https://exa mple.test\""},
      {"https://host:port", "некорректный адрес сервиса \"https://host:port\""},
      {"https://[::1", "некорректный адрес сервиса \"https://[::1\""},
      {"", "некорректный адрес сервиса \"\""},
      {"ftp://files.example.test",
       "некорректный адрес сервиса \"ftp://files.example.test\": нужен https://…"},
      {"ws://localhost:3000",
       "некорректный адрес сервиса \"ws://localhost:3000\": нужен https://…"},
  };
  for (const Refused& r : refused) {
    base::Status err = checkServer(r.origin);
    // Stops the test here if the origin was accepted, since there would be no error whose message
    // could be read.
    ASSERT_TRUE(err) << r.origin;
    EXPECT_EQ(err.message(), r.message);
  }
}

TEST(IsLocalHost, OnlyLoopbackLiteralsAndLocalhost) {
  // The long spelling of ::1 shows that the address counts, not its text.
  for (std::string_view yes : {"localhost", "127.0.0.1", "127.255.255.254", "::1",
                               "::ffff:127.0.0.2", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(isLocalHost(yes)) << yes;
  }
  for (std::string_view no : {"Localhost", "localhost.", "[::1]", "0.0.0.0", "::", "10.0.0.1",
                              "::ffff:10.0.0.1", "example.test", ""}) {
    EXPECT_FALSE(isLocalHost(no)) << no;
  }
}

TEST(ServerFlagOf, FindsTheFirstServerFlagAnywhere) {
  // Covers what a flag parser would treat differently: a flag after "--" or after positionals is
  // still found, and the first of two wins. Only the first "=" separates, so "x=y" inside the
  // value survives. The last rows are a flag without a value, near misses in spelling and an empty
  // list.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--server=https://a.test"}, "https://a.test"},
      {{"-server=https://a.test/x=y"}, "https://a.test/x=y"},
      {{"--server="}, ""},
      {{"-server", "https://b.test"}, "https://b.test"},
      {{"ab12cd34", "--headers", "--server", "https://c.test"}, "https://c.test"},
      {{"--", "positional", "--server", "https://d.test"}, "https://d.test"},
      {{"--server", "https://e.test", "--server=https://f.test"}, "https://e.test"},
      {{"--server"}, ""},
      {{"--servers=x", "---server=y", "-Server=z"}, ""},
      {{}, ""},
  };
  for (const auto& [args, want] : cases) {
    EXPECT_EQ(serverFlagOf(args), want) << ::testing::PrintToString(args);
  }
}

// The environment belongs to the whole process, so values found at the start are saved and
// restored for whatever test runs next.
class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"QUILLMAR_CONFIG", "QUILLMAR_SERVER"}) {
      // Only variables that were set are saved; one that was unset stays unset after TearDown.
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
    ::setenv("QUILLMAR_CONFIG", home_.configFile().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QUILLMAR_CONFIG");
    ::unsetenv("QUILLMAR_SERVER");
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  testsupport::TempHome home_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(LoadConfigTest, ChoosesTheOriginByPrecedence) {
  struct Case {
    std::string name;
    std::string fileServer;  // empty: no file
    std::string env;
    std::string flag;
    std::string want;
  };
  // The built-in origin also passes through checkServer, so this row fails if the constant stops
  // being an acceptable origin.
  const std::string def(clientconfig::DefaultServer);
  const std::vector<Case> cases = {
      {"built-in", "", "", "", def},
      {"file, trailing slashes removed", "https://file.test///", "", "", "https://file.test"},
      {"environment over file", "https://file.test", "https://env.test/", "", "https://env.test"},
      {"flag over environment", "https://file.test", "https://env.test", "https://flag.test/",
       "https://flag.test"},
      {"local http", "", "", "http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home directory, so the previous case's file has to go before a case that
    // expects none.
    std::filesystem::remove(home_.configFile());
    if (!c.fileServer.empty()) {
      testsupport::writeFile(
          home_.configFile(),
          R"({"server": ")" + c.fileServer + R"(", "token": "t", "mcp_allow": ["localhost:1"]})");
    }
    // Unsetting matters as much as setting: the value from the case before would otherwise still
    // apply.
    if (c.env.empty()) {
      ::unsetenv("QUILLMAR_SERVER");
    } else {
      ::setenv("QUILLMAR_SERVER", c.env.c_str(), 1);
    }
    base::Result<clientconfig::Config> cfg = loadConfig(c.flag);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->Server, c.want);
    // Flag and environment replace the origin alone; the token and the allowlist must still come
    // from the file.
    if (!c.fileServer.empty()) {
      EXPECT_EQ(cfg->Token, "t");
      EXPECT_EQ(cfg->MCPAllow, std::vector<std::string>{"localhost:1"});
    }
  }
}

TEST_F(LoadConfigTest, RefusesBeforeAnyTrafficAndPassesFileErrorsOn) {
  ::setenv("QUILLMAR_SERVER", "http://hooks.example.test/", 1);
  base::Result<clientconfig::Config> cfg = loadConfig("");
  ASSERT_FALSE(cfg);
  // The address appears without its trailing slash because loadConfig trims before it checks.
  EXPECT_EQ(cfg.error().message(),
            "адрес \"http://hooks.example.test\" без https: токен ушёл бы открытым текстом");

  // The file is now broken JSON. A good flag does not rescue the call, because loading comes
  // before the choice of origin.
  testsupport::writeFile(home_.configFile(), "{");
  cfg = loadConfig("https://ok.test");
  ASSERT_FALSE(cfg);
  // Only the prefix is compared, as the rest is the parser's own wording.
  EXPECT_THAT(cfg.error().message(), StartsWith("parse " + home_.configFile().string() + ": "));
}

}  // namespace
}  // namespace quillmar::app
