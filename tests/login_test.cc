// `quillmar login` against the sandbox: where the token comes from and in which order, what is
// saved (in a directory closed to others) and when nothing is, and the device login with its
// browser, denial, expiry and Ctrl+C.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "account_sandbox.h"
#include "support/process.h"

namespace quillmar::testsupport {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const Millis kLimit{20000};
const std::string kToken(AccountSandbox::kToken);
const std::string kWarning =
    "внимание: токен в аргументе виден в истории команд; безопаснее quillmar login без --token "
    "(скрытый ввод)\n";
const std::string kHiddenPrompt = "(ввод скрыт): ";

std::string savedConfig(const std::string& origin, const std::string& token,
                        const std::string& allowMembers = "") {
  return "{\n  \"server\": \"" + origin + "\",\n  \"token\": \"" + token + "\"" + allowMembers +
         "\n}\n";
}

std::string success(const std::string& origin) {
  return "вход выполнен: sandbox@localhost (" + origin + ")\n";
}

// The user code from the device login's text ("... тот же код: ABCD-EFGH\n").
std::string userCodeIn(const std::string& text) {
  const std::string marker = "тот же код: ";
  size_t at = text.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  return text.substr(at, text.find_first_of("\r\n", at) - at);
}

// What a terminal showed, with its line ends as the program wrote them.
std::string lines(std::string shown) {
  for (size_t at; (at = shown.find("\r\n")) != std::string::npos;) shown.erase(at, 1);
  return shown;
}

// A browser stand-in: a program named xdg-open, first on PATH, that records its arguments.
class FakeBrowser {
 public:
  explicit FakeBrowser(const TempHome& home) : dir_(home.root() / "bin"), log_(dir_ / "calls") {
    fs::create_directories(dir_);
    writeFile(dir_ / "xdg-open", "#!/bin/sh\necho \"$@\" >> '" + log_.string() + "'\n");
    fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
  }
  Env env(Env base) const {
    base["PATH"] = dir_.string() + ":" + base["PATH"];
    return base;
  }
  std::string calls() const { return fs::exists(log_) ? readFile(log_) : ""; }

 private:
  fs::path dir_;
  fs::path log_;
};

TEST(LoginTokenSources, PrecedenceAndWhatIsSaved) {
  AccountSandbox sandbox;
  const std::string origin = sandbox.origin();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env extraEnv;
    std::optional<std::string> stdinData;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"flag wins over --web, with a warning",
       {"--token", " " + kToken + " ", "--web"},
       {},
       std::nullopt,
       kWarning},
      {"flag wins over the environment",
       {"--token", kToken},
       {{"QUILLMAR_TOKEN", "wrong"}},
       std::nullopt,
       kWarning},
      {"environment without input",
       {},
       {{"QUILLMAR_TOKEN", "\t" + kToken + "\n"}},
       std::nullopt,
       ""},
      {"environment before --token-stdin",
       {"--token-stdin"},
       {{"QUILLMAR_TOKEN", kToken}},
       "wrong\n",
       ""},
      {"redirected input is trimmed", {}, {}, "\n  " + kToken + "\r\n\n", ""},
      {"--token-stdin", {"--token-stdin"}, {}, kToken + "\n", ""},
      {"input beyond the limit is cut",
       {},
       {{"QUILLMAR_MAX_TOKEN_BYTES", std::to_string(kToken.size())}},
       kToken + "-and-more",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    Env env = home.env();
    for (const auto& [k, v] : c.extraEnv) env[k] = v;
    std::vector<std::string> args = {"login", "--server", origin};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(testpaths::kQuillmarExe, args,
                      {.env = env, .stdinData = c.stdinData, .timeout = kLimit});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, success(origin));
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(readFile(home.configFile()), savedConfig(origin, kToken));
    EXPECT_EQ(fileMode(home.configFile()), 0600);
  }
}

TEST(LoginTokenSources, NothingIsSavedWhenTheTokenIsMissingOrRejected) {
  AccountSandbox sandbox;
  const std::string origin = sandbox.origin();
  const std::string before =
      "{\n  \"server\": \"https://keep.example\",\n  \"token\": \"old\"\n}\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string stdinData;
    std::string err;
    int exit;
  };
  const std::vector<Case> cases = {
      {"empty input", {"--server", origin}, "", "ошибка: токен не задан\n", 1},
      {"blank input",
       {"--server", origin, "--token-stdin"},
       " \n\t\n",
       "ошибка: токен не задан\n",
       1},
      {"rejected token",
       {"--server", origin},
       "not-the-token\n",
       "ошибка: токен не принят — выполните quillmar login заново\n",
       4},
      {"unreachable service", {"--server", "http://127.0.0.1:1"}, kToken, "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    writeFile(home.configFile(), before);
    std::vector<std::string> args = {"login"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(testpaths::kQuillmarExe, args,
                      {.env = home.env(), .stdinData = c.stdinData, .timeout = kLimit});
    EXPECT_EQ(r.exitCode, c.exit);
    EXPECT_EQ(r.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_THAT(r.err, ::testing::StartsWith("ошибка: "));
    }
    EXPECT_THAT(r.err, Not(HasSubstr(kToken)));
    EXPECT_EQ(readFile(home.configFile()), before);
  }
}

TEST(LoginTokenSources, KeepsTheAllowlistAndStoresTheOriginUsed) {
  AccountSandbox sandbox;
  TempHome home;
  fs::path config = home.root() / "new" / "dir" / "config.json";
  Env env = home.env();
  env["QUILLMAR_CONFIG"] = config.string();
  env["QUILLMAR_SERVER"] = sandbox.origin() + "//";
  // A hand-edited file: another origin and an allowlist.
  writeFile(
      config,
      R"({"server":"https://old.example","token":"old","mcp_allow":["localhost:3000","127.0.0.1:8080"]})");
  RunResult r =
      run(testpaths::kQuillmarExe, {"login"}, {.env = env, .stdinData = kToken, .timeout = kLimit});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(
      readFile(config),
      savedConfig(sandbox.origin(), kToken,
                  ",\n  \"mcp_allow\": [\n    \"localhost:3000\",\n    \"127.0.0.1:8080\"\n  ]"));
}

TEST(LoginTokenSources, TheTokensDirectoryIsClosedToOthers) {
  AccountSandbox sandbox;
  const uid_t nobody = 65534;
  struct Case {
    std::string name;
    fs::perms before;
    std::optional<uid_t> owner;  // another user's directory: only the superuser can make one
    fs::perms after;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"the user's own", fs::perms(0777), std::nullopt, fs::perms(0700), false},
      {"shared by design (sticky)", fs::perms(01777), std::nullopt, fs::perms(01777), false},
      {"another user's", fs::perms(0777), nobody, fs::perms(0777), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner && ::geteuid() != 0) continue;
    TempHome home;
    fs::path dir = home.configFile().parent_path();
    fs::create_directories(dir);
    fs::permissions(dir, c.before);
    if (c.owner) {
      ASSERT_EQ(::chown(dir.c_str(), *c.owner, static_cast<gid_t>(-1)), 0);
    }
    Env env = home.env();
    env["QUILLMAR_TOKEN"] = kToken;
    RunResult r = run(testpaths::kQuillmarExe, {"login", "--server", sandbox.origin()},
                      {.env = env, .timeout = kLimit});
    EXPECT_EQ(r.exitCode, 0);
    const std::string warning = "внимание: каталог конфига " + dir.string() +
                                " доступен другим пользователям; закрыть его (chmod 700) может "
                                "только владелец\n";
    EXPECT_EQ(r.err, c.warned ? warning : "");
    EXPECT_EQ(fs::status(dir).permissions(), c.after);
    EXPECT_EQ(readFile(home.configFile()), savedConfig(sandbox.origin(), kToken));
    EXPECT_EQ(fileMode(home.configFile()), 0600);
  }
}

TEST(LoginTerminal, EnvironmentTokenSkipsTheMenu) {
  AccountSandbox sandbox;
  TempHome home;
  Env env = home.env();
  env["QUILLMAR_TOKEN"] = kToken;
  PtyProcess login(testpaths::kQuillmarExe, {"login", "--server", sandbox.origin()},
                   {.env = env, .timeout = kLimit});
  RunResult r = login.wait();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(lines(r.out), success(sandbox.origin()));
  EXPECT_EQ(readFile(home.configFile()), savedConfig(sandbox.origin(), kToken));
}

TEST(LoginTerminal, MenuTwoAsksForTheTokenWithoutEcho) {
  AccountSandbox sandbox;
  TempHome home;
  FakeBrowser browser(home);
  PtyProcess login(testpaths::kQuillmarExe, {"login", "--server", sandbox.origin()},
                   {.env = browser.env(home.env()), .timeout = kLimit});
  ASSERT_TRUE(login.waitFor("Выбор [1]: ", kLimit));
  login.type("2\n");
  ASSERT_TRUE(login.waitFor(kHiddenPrompt, kLimit));
  EXPECT_THAT(login.output(),
              HasSubstr("Вставьте токен со страницы " + sandbox.origin() + "/settings/tokens"));
  login.type(kToken + "\n");
  RunResult r = login.wait();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr(kToken)));
  EXPECT_THAT(lines(r.out), HasSubstr(kHiddenPrompt + "\n" + success(sandbox.origin())));
  EXPECT_EQ(readFile(home.configFile()), savedConfig(sandbox.origin(), kToken));
  EXPECT_EQ(browser.calls(), "");
}

TEST(LoginTerminal, AnyOtherMenuAnswerStartsTheBrowserLogin) {
  AccountSandbox sandbox;
  for (std::string answer : {"\n", "1\n", "что-то\n"}) {
    SCOPED_TRACE(answer);
    TempHome home;
    FakeBrowser browser(home);
    PtyProcess login(testpaths::kQuillmarExe, {"login", "--server", sandbox.origin()},
                     {.env = browser.env(home.env()), .timeout = kLimit});
    ASSERT_TRUE(login.waitFor("Выбор [1]: ", kLimit));
    login.type(answer);
    ASSERT_TRUE(login.waitFor("Жду подтверждения", kLimit));
    std::string code = userCodeIn(login.output());
    ASSERT_FALSE(code.empty()) << login.output();
    EXPECT_THAT(login.output(), HasSubstr("Браузер открыт. Жду подтверждения"));
    sandbox.decideDevice(code, "approve");
    RunResult r = login.wait();
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_THAT(lines(r.out), HasSubstr(success(sandbox.origin())));
    EXPECT_EQ(browser.calls(), sandbox.origin() + "/device?user_code=" + code + "\n");
  }
}

TEST(DeviceLogin, ApproveDenyExpireAndInterrupt) {
  AccountSandbox sandbox;
  const std::string origin = sandbox.origin();
  enum class Act { approve, deny, expire, interrupt };
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    Act act;
    int exit;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"approved with the browser", {"--web"}, Act::approve, 0, ""},
      {"approved without the browser", {"--no-browser"}, Act::approve, 0, ""},
      {"denied",
       {"--no-browser"},
       Act::deny,
       1,
       "ошибка: вход отклонён в браузере; если это были не вы — ничего делать не нужно\n"},
      {"expired",
       {"--web", "--no-browser"},
       Act::expire,
       1,
       "ошибка: код входа истёк — выполните quillmar login заново\n"},
      {"interrupted", {"--web"}, Act::interrupt, 1, "ошибка: вход отменён\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    FakeBrowser browser(home);
    std::vector<std::string> args = {"login", "--server", origin};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Process login(testpaths::kQuillmarExe, args,
                  {.env = browser.env(home.env()), .timeout = kLimit});
    ASSERT_TRUE(login.waitForStdout("Если в аккаунте включён второй фактор", kLimit))
        << login.stderrText();
    std::string shown = login.stdoutText();
    std::string code = userCodeIn(shown);
    ASSERT_FALSE(code.empty()) << shown;
    const std::string page = origin + "/device?user_code=" + code;
    const bool opens = c.flags == std::vector<std::string>{"--web"};
    EXPECT_EQ(shown, "Вход через браузер. Откройте страницу\n\n    " + page +
                         "\n\nи проверьте, что там тот же код: " + code +
                         "\nКод действует 15 мин. " + (opens ? "Браузер открыт. " : "") +
                         "Жду подтверждения… (Ctrl+C — отмена)\n"
                         "Если в аккаунте включён второй фактор, на странице понадобится код из "
                         "приложения или код восстановления.\n");
    switch (c.act) {
      case Act::approve:
        sandbox.decideDevice(code, "approve");
        break;
      case Act::deny:
        sandbox.decideDevice(code, "deny");
        break;
      case Act::expire:
        sandbox.decideDevice(code, "expire");
        break;
      case Act::interrupt:
        login.interrupt();
        break;
    }
    RunResult r = login.wait();
    EXPECT_EQ(r.exitCode, c.exit);
    EXPECT_EQ(r.err, c.err);
    if (c.exit == 0) {
      EXPECT_THAT(r.out, HasSubstr("\nТокен «quillmar on "));
      EXPECT_THAT(r.out, HasSubstr(", отозвать его можно на странице " + origin +
                                   "/settings/tokens.\n" + success(origin)));
      std::string saved = readFile(home.configFile());
      EXPECT_THAT(saved, HasSubstr("\"token\": \"")) << saved;
      std::string issued = saved.substr(saved.find("\"token\": \"") + 10);
      issued = issued.substr(0, issued.find('"'));
      ASSERT_FALSE(issued.empty());
      EXPECT_THAT(r.out + r.err, Not(HasSubstr(issued)));
      // The issued token is the new account token: it works for the next command.
      RunResult list =
          run(testpaths::kQuillmarExe, {"endpoints"}, {.env = home.env(), .timeout = kLimit});
      EXPECT_EQ(list.exitCode, 0) << list.err;
    } else {
      EXPECT_FALSE(fs::exists(home.configFile()));
    }
    EXPECT_EQ(browser.calls(), opens ? page + "\n" : "");
  }
}

}  // namespace
}  // namespace quillmar::testsupport
