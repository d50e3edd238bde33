/*
 * Exercises the default sleepCtx and openBrowser from outside, through real timers and a real
 * child process. The browser tests put a script named xdg-open at the front of PATH and read back
 * what it recorded. Since openBrowser returns once the child is started, a test that expects a
 * record has to poll for it, and one that expects none waits a moment first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "quillmar/commands.h"
#include "support/process.h"

namespace quillmar::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SleepCtx, EndsWithTheContextOrTheDuration) {
  base::Context ctx = base::WithCancel(base::Context::Background());
  EXPECT_FALSE(sleepCtx(ctx, 10ms));

  // Declared after ctx, which it captures by reference, so it is joined before ctx is destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  base::Error err = sleepCtx(ctx, 30s);
  EXPECT_TRUE(base::is(err, base::Canceled));
  // The bound lies far below the 30 s asked for, so only the cancellation at about 20 ms can
  // satisfy it, even on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A stand-in xdg-open on PATH that records the arguments it was given, one per line.
class OpenBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
    fs::path bin = home_.root() / "bin";
    // The script writes to a .tmp name and then renames it, so args.txt appears only once its
    // content is complete.
    testsupport::writeFile(bin / "xdg-open",
                           "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + record_.string() +
                               ".tmp\"\n"
                               "mv \"" +
                               record_.string() + ".tmp\" \"" + record_.string() + "\"\n");
    fs::permissions(bin / "xdg-open", fs::perms(0755));
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", savedPath_.c_str(), 1); }

  std::string waitForRecord() {
    // Gives up after 500 waits of 10 ms, about 5 s.
    for (int i = 0; i < 500 && !fs::exists(record_); ++i) std::this_thread::sleep_for(10ms);
    return testsupport::readFile(record_);
  }

  testsupport::TempHome home_;
  // Its initialiser reads home_, so it must stay declared below it.
  fs::path record_ = home_.root() / "args.txt";
  std::string savedPath_;
};

TEST_F(OpenBrowserTest, PassesTheAddressAsOneArgumentWithoutAShell) {
  // Shell syntax in the address must reach the handler untouched and run nothing.
  fs::path marker = home_.root() / "pwned";
  std::string url = "https://h.test/device?code=A B&x=$(touch " + marker.string() + ");`id`'\"";
  ASSERT_FALSE(openBrowser(url));
  EXPECT_EQ(waitForRecord(), url + "\n");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(OpenBrowserTest, RefusesWhatIsNotAWebAddress) {
  for (std::string url : {"--help", "file:///etc/passwd", "javascript:alert(1)", ""}) {
    EXPECT_TRUE(openBrowser(url)) << url;
  }
  // Gives a handler started by mistake time to leave its record before its absence is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(OpenBrowserTest, ReportsAHandlerThatCannotStart) {
  ::setenv("PATH", (home_.root() / "empty").c_str(), 1);
  EXPECT_TRUE(openBrowser("https://h.test/"));
}

}  // namespace
}  // namespace quillmar::app
