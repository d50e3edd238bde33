// Self-update end to end: release builds made for the tests (2026.01.01.0000 with the test
// signing key, and one without a key) update themselves from releases that scripts/release
// publishes and quillmar-sandbox serves; and the update notice that other commands print.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>

#include "account_sandbox.h"
#include "support/process.h"
#include "support/socket.h"

namespace quillmar::testsupport {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const Millis kLimit{60000};
const std::string kOld = "2026.01.01.0000";
const std::string kNew = "2026.10.26.1157";  // testpaths::kReleaseExe's version

// The asset of the architecture this build is for, and the other one with its ELF machine. Strip
// by the triplet's name reads this architecture's files on any machine (an arm64 build's tests
// run under emulation on amd64, where plain strip reads amd64 files only).
#if defined(__x86_64__)
const char* const kStrip = "/usr/bin/x86_64-linux-gnu-strip";
const std::string kAsset = "quillmar-linux-amd64";
const std::string kOtherAsset = "quillmar-linux-arm64";
constexpr char kOtherMachine = '\xb7';  // EM_AARCH64
#elif defined(__aarch64__)
const char* const kStrip = "/usr/bin/aarch64-linux-gnu-strip";
const std::string kAsset = "quillmar-linux-arm64";
const std::string kOtherAsset = "quillmar-linux-amd64";
constexpr char kOtherMachine = '\x3e';  // EM_X86_64
#endif

const std::string kNotice =
    "\nдоступна версия " + kNew + " (у вас " + kOld + ") — quillmar update\n";

// The executable without its debugging sections, made once per executable: the tests copy and
// compare installations many times, and the debugging sections are most of the file.
const fs::path& stripped(const fs::path& exe) {
  static TempHome home;
  static std::map<fs::path, fs::path> made;
  auto [it, fresh] = made.try_emplace(exe, home.root() / exe.filename());
  if (fresh) {
    RunResult r = run(kStrip, {"--strip-debug", "-o", it->second.string(), exe.string()},
                      {.env = home.env(), .timeout = kLimit});
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
  return it->second;
}

// Whether two files hold the same bytes. Executables of sanitizer builds are hundreds of MiB:
// comparing their contents with EXPECT_EQ would have gtest diff them as text on a failure, with
// memory quadratic in their size.
::testing::AssertionResult sameBytes(const fs::path& a, const fs::path& b) {
  if (readFile(a) == readFile(b)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << a << " and " << b << " differ";
}

// Publishes `exes` as release `version` into `out` with scripts/release and the test key.
::testing::AssertionResult release(const std::vector<fs::path>& exes, const std::string& version,
                                   const fs::path& out, const Env& env) {
  std::vector<std::string> args = {"--version",         version, "--key",
                                   testpaths::kTestKey, "--out", out.string()};
  for (const fs::path& exe : exes) args.insert(args.end(), {"--exe", exe.string()});
  RunResult r = run(testpaths::kReleaseScript, args, {.env = env, .timeout = kLimit});
  if (r.exitCode == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "scripts/release: " << r.err;
}

// The release of testpaths::kReleaseExe as scripts/release lays it out, made once for all tests.
class Published {
 public:
  static const fs::path& dir() {
    static Published p;
    return p.home_.root();
  }

 private:
  Published() { EXPECT_TRUE(release({testpaths::kReleaseExe}, kNew, home_.root(), home_.env())); }
  TempHome home_;
};

class UpdateTest : public ::testing::Test {
 public:  // the refusal table's set-up steps reach in
  TempHome home;
  fs::path releases = home.root() / "releases";
  fs::path bin = home.root() / "bin";
  fs::path exe = bin / "quillmar";
  std::unique_ptr<AccountSandbox> sandbox;

  // Serves a copy of the published release (or nothing), with the sandbox's flags.
  void serve(bool published = true, std::vector<std::string> flags = {}) {
    fs::create_directories(releases);
    if (published) fs::copy(Published::dir(), releases, fs::copy_options::recursive);
    flags.insert(flags.begin(), {"--releases", releases.string()});
    sandbox = std::make_unique<AccountSandbox>(flags);
  }

  // The executable under test, copied where it may replace itself.
  void install(const fs::path& from = testpaths::kOldExe) {
    fs::create_directories(bin);
    fs::copy_file(stripped(from), exe);
    fs::permissions(exe, fs::perms(0755));
  }

  Env env(Env extra = {}) const {
    Env e = home.env();
    if (sandbox) e["QUILLMAR_SERVER"] = sandbox->origin();
    // The published executables are the tests' own builds, over the default cap when built
    // with sanitizers; the case about the cap sets its own.
    e["QUILLMAR_MAX_BINARY_BYTES"] = std::to_string(int64_t{1} << 30);
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  RunResult quillmar(const std::vector<std::string>& args, const Env& e) const {
    return run(exe, args, {.env = e, .timeout = kLimit});
  }

  // The paths the sandbox was asked for, in order.
  std::vector<std::string> received() const {
    RunResult r = run("/usr/bin/curl", {"-sS", sandbox->origin() + "/_sandbox/received"},
                      {.env = home.env(), .timeout = Millis(10000)});
    std::vector<std::string> out;
    static const std::regex path(R"re("path":"([^"]*)")re");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), path), end; it != end; ++it) {
      out.push_back((*it)[1]);
    }
    return out;
  }

  // Re-signs the release's checksum list after a test changed it.
  void resign() {
    RunResult r =
        run("/usr/bin/openssl",
            {"pkeyutl", "-sign", "-inkey", testpaths::kTestKey, "-rawin", "-in",
             (releases / "SHA256SUMS").string(), "-out", (releases / "SHA256SUMS.sig").string()},
            {.env = home.env(), .timeout = Millis(10000)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  // Publishes `build` as the signed release `version`, while latest.json announces `announced`:
  // what a service that offers an old build as a new one serves.
  void publishAs(const fs::path& build, const std::string& version, const std::string& announced) {
    ASSERT_TRUE(release({build}, version, releases, home.env()));
    writeFile(releases / "latest.json", R"({"version":")" + announced + R"("})");
  }

  // Files beside the executable other than itself and its old copy.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(bin)) {
      std::string name = e.path().filename().string();
      if (name != "quillmar" && name != "quillmar.old") out.push_back(name);
    }
    return out;
  }
};

TEST_F(UpdateTest, ReleaseLayoutIsWhatTheServiceServes) {
  const fs::path& dir = Published::dir();
  std::string sums = readFile(dir / "SHA256SUMS");
  EXPECT_EQ(sums.substr(0, sums.find('\n') + 1), "# version " + kNew + "\n");
  EXPECT_THAT(sums, ::testing::MatchesRegex("# version [.0-9]+\n[0-9a-f]{64}  " + kAsset + "\n"));
  EXPECT_EQ(fs::file_size(dir / "SHA256SUMS.sig"), 64u);
  EXPECT_EQ(fileMode(dir / kAsset), 0755);
  EXPECT_THAT(readFile(dir / "latest.json"),
              StartsWith(R"({"version":")" + kNew + R"(","commit":"","released_at":")"));
}

TEST_F(UpdateTest, CheckOnlyTellsAndDownloadsNothing) {
  serve();
  install();
  RunResult r = quillmar({"update", "--check"}, env());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "доступна версия " + kNew + " (у вас " + kOld + ") — quillmar update\n");
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(received(), ElementsAre("/cli/latest.json"));
  // The check counts for the notice of later commands.
  EXPECT_THAT(readFile(home.configDir() / "quillmar" / "update.json"),
              HasSubstr(R"(","latest":")" + kNew + R"("})"));
}

TEST_F(UpdateTest, ReplacesItselfWithTheNewerRelease) {
  serve();
  install();
  RunResult r = quillmar({"update"}, env());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "скачиваю " + kNew + "…\nобновлено: " + kOld + " → " + kNew + "\n");
  // No progress line where standard error is not a terminal.
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(received(), ElementsAre("/cli/latest.json", "/cli/SHA256SUMS", "/cli/SHA256SUMS.sig",
                                      "/cli/" + kAsset));
  EXPECT_TRUE(sameBytes(exe, Published::dir() / kAsset));
  EXPECT_EQ(fileMode(exe), 0755);
  EXPECT_TRUE(sameBytes(exe.string() + ".old", stripped(testpaths::kOldExe)));
  EXPECT_THAT(leftovers(), IsEmpty());

  // The new executable runs, and its first start removes the previous one.
  r = quillmar({"version"}, env());
  EXPECT_EQ(r.out, "quillmar " + kNew + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(exe.string() + ".old"));

  r = quillmar({"update"}, env());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "у вас последняя версия: " + kNew + "\n");
}

// A release carries both architectures, and the client takes the one it was built for. The other
// architecture's build is this one with the other machine in its ELF header: scripts/release
// names it by that header, and a wrong pick would install bytes that differ.
TEST_F(UpdateTest, TakesTheAssetOfItsOwnArchitecture) {
  fs::path other = home.root() / "other-architecture";
  std::string bytes = readFile(stripped(testpaths::kReleaseExe));
  bytes[18] = kOtherMachine;
  bytes[19] = '\0';
  writeFile(other, bytes);
  ASSERT_TRUE(release({other, testpaths::kReleaseExe}, kNew, releases, home.env()));
  EXPECT_THAT(readFile(releases / "SHA256SUMS"),
              ::testing::MatchesRegex("# version [.0-9]+\n[0-9a-f]{64}  " + kOtherAsset +
                                      "\n[0-9a-f]{64}  " + kAsset + "\n"));
  serve(false);
  install();

  RunResult r = quillmar({"update"}, env());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(received(), ElementsAre("/cli/latest.json", "/cli/SHA256SUMS", "/cli/SHA256SUMS.sig",
                                      "/cli/" + kAsset));
  EXPECT_TRUE(sameBytes(exe, releases / kAsset));
  EXPECT_EQ(quillmar({"version"}, env()).out, "quillmar " + kNew + "\n");
}

TEST_F(UpdateTest, ShowsProgressOnlyOnATerminal) {
  serve();
  install();
  PtyProcess p(exe, {"update"}, {.env = env(), .timeout = kLimit});
  RunResult r = p.wait();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("\rскачано "));
  EXPECT_THAT(r.out, HasSubstr(" МБ\x1b[K\r\x1b[Kобновлено: "));
}

TEST_F(UpdateTest, EveryRefusalLeavesTheExecutableUntouched) {
  const std::string cancelled = "ошибка: обновление отменено: ";
  const std::string unvouched =
      cancelled +
      "подписанный список сумм не подтверждает объявленную версию — сервер мог "
      "подсунуть старую сборку; сообщите в поддержку: selfupdate: release version "
      "mismatch: the service announced ";
  const std::string later = "2026.12.31.2359";
  struct Case {
    std::string name;
    std::function<void(UpdateTest&)> tamper;
    fs::path build = testpaths::kOldExe;
    Env extra = {};
    std::string err;
    int exitCode = 1;
    std::string announced = kNew;
  };
  const std::vector<Case> cases = {
      {"no key in the build",
       [](UpdateTest&) {},
       testpaths::kNokeyExe,
       {},
       cancelled + "эта сборка не содержит ключа подписи выпусков, а без него нельзя убедиться, "
                   "что сборка настоящая; переустановите клиент установщиком с сайта: selfupdate: "
                   "release build without signing key\n"},
      {"signature missing",
       [](UpdateTest& t) { fs::remove(t.releases / "SHA256SUMS.sig"); },
       testpaths::kOldExe,
       {},
       cancelled + "на сервере нет подписи списка сумм (SHA256SUMS.sig) — без неё нельзя "
                   "убедиться, что сборка настоящая; сообщите в поддержку: selfupdate: signature "
                   "missing\n"},
      {"signature replaced through the sandbox's hook",
       [](UpdateTest& t) {
         t.sandbox->post("/_sandbox/faults",
                         R"({"path":"/cli/SHA256SUMS.sig","status":200,"body_base64":")" +
                             std::string(84, 'A') + R"(AA=="})",
                         false);
       },
       testpaths::kOldExe,
       {},
       cancelled + "подпись списка сумм не совпала с ключом этой версии — файлы на сервере могли "
                   "подменить; сообщите в поддержку: selfupdate: signature invalid\n"},
      {"executable tampered with",
       [](UpdateTest& t) {
         std::string bytes = readFile(t.releases / kAsset);
         bytes[bytes.size() / 2] ^= 1;
         writeFile(t.releases / kAsset, bytes);
       },
       testpaths::kOldExe,
       {},
       cancelled + "контрольная сумма скачанного файла не совпала — попробуйте ещё раз: "
                   "selfupdate: checksum mismatch\n"},
      {"oversize executable",
       [](UpdateTest&) {},
       testpaths::kOldExe,
       {{"QUILLMAR_MAX_BINARY_BYTES", "4096"}},
       "ошибка: apiclient: response too large: /cli/" + kAsset + " is larger than 4096 bytes\n"},
      {"no build for this platform",
       [](UpdateTest& t) {
         writeFile(t.releases / "SHA256SUMS", std::string(64, 'a') + "  quillmar-darwin-arm64\n");
         t.resign();
       },
       testpaths::kOldExe,
       {},
       "ошибка: selfupdate: no build for this platform: " + kAsset + "\n"},
      {"executable missing on the service",
       [](UpdateTest& t) { fs::remove(t.releases / kAsset); },
       testpaths::kOldExe,
       {},
       "ошибка: адрес или запрос не найден — проверьте токен адреса и номер запроса (адреса "
       "аккаунта — quillmar endpoints)\n",
       5},
      // The announcement is a claim: only the version the signed list names is installed.
      {"an older signed build announced as a newer one",
       [&](UpdateTest& t) { t.publishAs(testpaths::kOldExe, kOld, later); },
       testpaths::kReleaseExe,
       {},
       unvouched + later + ", the checksum list names " + kOld + "\n",
       1,
       later},
      {"the running build announced as a newer one",
       [](UpdateTest& t) { t.publishAs(testpaths::kOldExe, kOld, kNew); },
       testpaths::kOldExe,
       {},
       unvouched + kNew + ", the checksum list names " + kOld + "\n"},
      {"a checksum list that names no version",
       [](UpdateTest& t) {
         // As the lists of earlier releases were: checksum lines alone.
         std::string sums = readFile(t.releases / "SHA256SUMS");
         writeFile(t.releases / "SHA256SUMS", std::regex_replace(sums, std::regex("#.*\n"), ""));
         t.resign();
       },
       testpaths::kOldExe,
       {},
       unvouched + kNew + ", the checksum list names no version\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(releases);
    fs::remove_all(bin);
    serve();
    install(c.build);
    c.tamper(*this);
    RunResult r = quillmar({"update"}, env(c.extra));
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out, "скачиваю " + c.announced + "…\n");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(sameBytes(exe, stripped(c.build)));
    EXPECT_FALSE(fs::exists(exe.string() + ".old"));
    EXPECT_THAT(leftovers(), IsEmpty());
  }
}

TEST_F(UpdateTest, NothingPublishedIsNamed) {
  serve(false);
  install();
  RunResult r = quillmar({"update"}, env());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ошибка: на " + sandbox->origin() + " нет опубликованной сборки клиента\n");
}

TEST_F(UpdateTest, ADevelopmentBuildNeverDownloads) {
  if (std::string_view(QUILLMAR_BUILD_VERSION) != "dev") GTEST_SKIP() << "not a development build";
  serve();
  install(testpaths::kQuillmarExe);
  RunResult r = quillmar({"update"}, env());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "это сборка для разработки; последняя опубликованная — " + kNew + "\n");
  EXPECT_THAT(received(), ElementsAre("/cli/latest.json"));
}

TEST_F(UpdateTest, AReadOnlyDirectoryIsNamed) {
  serve();
  install();
  fs::permissions(bin, fs::perms(0555));
  std::vector<std::string> args = {"update"};
  fs::path runner = exe;
  // The superuser writes anywhere: run the client as nobody to meet the permissions.
  if (::geteuid() == 0) {
    fs::permissions(home.root(), fs::perms(0755));
    args = {"--reuid=65534", "--regid=65534", "--clear-groups", exe.string(), "update"};
    runner = "/usr/bin/setpriv";
    if (!fs::exists(runner)) GTEST_SKIP() << "running as root without setpriv";
  }
  RunResult r = run(runner, args, {.env = env(), .timeout = kLimit});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, StartsWith("ошибка: selfupdate: temp file in " + bin.string() +
                                " (no write permission?): open " + bin.string() + "/.quillmar-"));
  EXPECT_THAT(r.err, HasSubstr(": Permission denied\n"));
  EXPECT_TRUE(sameBytes(exe, stripped(testpaths::kOldExe)));
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST_F(UpdateTest, VersionWarnsWhenAReleaseBuildHasNoKey) {
  install(testpaths::kNokeyExe);
  RunResult r = quillmar({"version"}, env());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "quillmar " + kOld + "\n");
  EXPECT_EQ(r.err,
            "внимание: сборка без ключа подписи выпусков: самообновление отключено — "
            "переустановите клиент установщиком с сайта\n");
}

// The notice after other commands. The check gets a long wait here, so that a live check is
// always heard; the test of an unreachable service shortens it.
class NoticeTest : public UpdateTest {
 protected:
  fs::path state = home.configDir() / "quillmar" / "update.json";

  Env noticeEnv(const Env& extra = {}) const {
    Env e = env();
    e.erase("QUILLMAR_NO_UPDATE_CHECK");
    e["QUILLMAR_UPDATE_NOTICE_WAIT"] = "20s";
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }

  void writeState(std::chrono::system_clock::duration ago, const std::string& latest) {
    auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - ago);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    fs::create_directories(state.parent_path());
    writeFile(state,
              R"({"checked_at":")" + std::string(stamp) + R"(","latest":")" + latest + R"("})");
  }
};

TEST_F(NoticeTest, SwitchedOffThereIsNoTraffic) {
  serve();
  install();
  Env e = noticeEnv({{"QUILLMAR_NO_UPDATE_CHECK", "1"}});
  RunResult r = quillmar({"config"}, e);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(received(), IsEmpty());
  EXPECT_FALSE(fs::exists(state));
}

TEST_F(NoticeTest, ALiveCheckTellsBeforeTheErrorAndIsRemembered) {
  serve();
  install();
  // A corrupt state counts as never checked.
  fs::create_directories(state.parent_path());
  writeFile(state, "{\"checked_at\":");
  RunResult r = quillmar({"endpoints"}, noticeEnv());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, kNotice + "ошибка: сначала выполните quillmar login\n");
  EXPECT_THAT(received(), ElementsAre("/cli/latest.json", "/api/v1/cli"));
  EXPECT_THAT(
      readFile(state),
      ::testing::MatchesRegex(R"re(\{"checked_at":"[-0-9T:.+Z]+","latest":")re" + kNew + "\"}"));
  EXPECT_EQ(fileMode(state), 0600);

  // Within the period the state answers alone.
  r = quillmar({"config"}, noticeEnv());
  EXPECT_EQ(r.err, kNotice);
  EXPECT_EQ(received().size(), 2u);
}

TEST_F(NoticeTest, ARecentStateNeedsNoService) {
  install();
  writeState(std::chrono::hours(1), kNew);
  // Nothing listens at this origin: any request would go unanswered.
  RunResult r = quillmar({"config"}, noticeEnv({{"QUILLMAR_SERVER", "http://127.0.0.1:9"}}));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, kNotice);

  // Older than the period: checked again, and a service without releases tells nothing.
  serve(false);
  writeState(std::chrono::hours(25), kNew);
  r = quillmar({"config"}, noticeEnv());
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(received(), ElementsAre("/cli/latest.json", "/api/v1/cli"));
}

TEST_F(NoticeTest, AnUnreachableServiceCostsAtMostTheWait) {
  install();
  // Accepts connections into its backlog and never answers.
  int port = 0;
  int silent = testsupport::listenLoopback(16, port);
  std::string origin = "http://127.0.0.1:" + std::to_string(port);

  auto start = std::chrono::steady_clock::now();
  RunResult r = quillmar({"config"}, noticeEnv({{"QUILLMAR_SERVER", origin},
                                                {"QUILLMAR_UPDATE_NOTICE_WAIT", "300ms"},
                                                {"QUILLMAR_UPDATE_CHECK_TIMEOUT", "60s"}}));
  auto took = std::chrono::steady_clock::now() - start;
  ::close(silent);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.err, "");
  // Far below the check's own limit: the command did not wait for the check.
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_FALSE(fs::exists(state));
}

TEST_F(NoticeTest, TheMinimumVersionWins) {
  for (bool published : {true, false}) {
    SCOPED_TRACE(published ? "a newer release too" : "no newer release");
    fs::remove_all(releases);
    fs::remove(state);
    serve(published, {"--min-version", "2026.06.01.0000"});
    install();
    RunResult r = quillmar({"config"}, noticeEnv());
    EXPECT_EQ(r.err, "\nверсия " + kOld +
                         " устарела, сервис требует не ниже 2026.06.01.0000 — выполните quillmar "
                         "update\n");
    fs::remove(exe);
  }
}

TEST_F(NoticeTest, TheStateLockIsWaitedForOrCleared) {
  serve();
  install();
  fs::path lock = state.string() + ".lock";
  fs::create_directories(state.parent_path());

  // A fresh lock held by someone else: the state stays unwritten, and nobody hears of it.
  writeFile(lock, "");
  RunResult r = quillmar({"config"}, noticeEnv({{"QUILLMAR_UPDATE_LOCK_WAIT", "200ms"}}));
  EXPECT_EQ(r.err, kNotice);
  EXPECT_FALSE(fs::exists(state));
  EXPECT_TRUE(fs::exists(lock));

  // The same lock, 31 seconds later: left behind by a process that ended, so it is cleared.
  struct utimbuf old {
    ::time(nullptr) - 31, ::time(nullptr) - 31
  };
  ASSERT_EQ(::utime(lock.c_str(), &old), 0);
  r = quillmar({"config"}, noticeEnv());
  EXPECT_EQ(r.err, kNotice);
  EXPECT_TRUE(fs::exists(state));
  EXPECT_FALSE(fs::exists(lock));
}

TEST_F(NoticeTest, ABusyStateLockIsNotWaitedOutAtTheEnd) {
  serve();
  install();
  fs::path lock = state.string() + ".lock";
  fs::create_directories(state.parent_path());
  writeFile(lock, "");
  // The check would wait a minute for the lock; the run gets a third of that. Ending within it
  // means the command gave up on the check after the notice wait.
  Env e = noticeEnv({{"QUILLMAR_UPDATE_NOTICE_WAIT", "300ms"},
                     {"QUILLMAR_UPDATE_LOCK_WAIT", "60s"},
                     {"QUILLMAR_UPDATE_LOCK_STALE", "1h"}});
  RunResult r = run(exe, {"config"}, {.env = e, .timeout = Millis(20000)});
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(state));
  EXPECT_TRUE(fs::exists(lock));
}

}  // namespace
}  // namespace quillmar::testsupport
