// Ctrl+C while the system's host-name lookup hangs, as it does when the resolver's servers never
// answer: the command ends at once instead of when the lookup gives up. A stand-in lookup
// (tests/support/hanging_lookup.cc, preloaded) holds every "*.hang.test" name for a minute.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/process.h"

namespace quillmar::testsupport {
namespace {

namespace fs = std::filesystem;

bool waitForFile(const fs::path& p, Millis timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(Millis(10));
  }
  return true;
}

TEST(Interrupt, CtrlCDuringAHangingLookupEndsTheCommandAtOnce) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"an API request",
       {"endpoints", "--server", "https://svc.hang.test"},
       3,
       "ошибка: apiclient: server unreachable: Get \"https://svc.hang.test/api/v1/endpoints\": "
       "context canceled\n"},
      {"the tunnel's connection request",
       {"tunnel", "--server", "https://svc.hang.test", "--endpoint", "e1", "--target",
        "http://127.0.0.1:9"},
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    Env env = home.env();
    fs::path started = home.home() / "lookup-started";
    env["LD_PRELOAD"] = testpaths::kHangingLookup;
    env["QUILLMAR_TEST_LOOKUP_STARTED"] = started.string();
    env["QUILLMAR_TOKEN"] = "test-token";
    // The stand-in is loaded before a sanitizer's runtime, which that runtime otherwise refuses.
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    Process p(testpaths::kQuillmarExe, c.args, {.env = env});
    ASSERT_TRUE(waitForFile(started, Millis(10000))) << p.stderrText();
    p.interrupt();
    RunResult end = p.wait(Millis(5000));
    EXPECT_FALSE(end.timedOut);
    EXPECT_EQ(end.exitCode, c.exitCode);
    EXPECT_EQ(end.err, c.err);
    EXPECT_EQ(end.out, "");
  }
}

}  // namespace
}  // namespace quillmar::testsupport
