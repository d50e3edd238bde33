/*
 * Checks the state file through real files in a temporary home: its exact text and modes, how bad
 * content is read, how the lock is waited for or cleared, and what concurrent writers leave
 * behind. The fixture shortens the lock wait through the environment, so a busy lock is reported
 * after about 300 ms. Tests create the directory themselves when they need a file in place before
 * the first save.
 */
#include "selfupdate/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "settings/settings.h"
#include "support/process.h"

namespace quillmar::selfupdate {
namespace {

namespace fs = std::filesystem;
using testsupport::fileMode;
using testsupport::readFile;
using testsupport::writeFile;

class StateTest : public ::testing::Test {
 protected:
  testsupport::TempHome home;
  fs::path dir = home.root() / "a" / "quillmar";
  std::string path = (dir / "update.json").string();
  std::string lock = path + ".lock";

  void SetUp() override {
    ::setenv("QUILLMAR_UPDATE_LOCK_WAIT", "300ms", 1);
    // The settings are read from the environment only by init(), so setting the variable has no
    // effect without it.
    settings::init();
  }
  void TearDown() override {
    ::unsetenv("QUILLMAR_UPDATE_LOCK_WAIT");
    // Reads the environment again, so that the short wait does not carry over into later tests.
    settings::init();
  }

  // The result is dereferenced unchecked, so the text must be valid RFC 3339.
  static base::Time at(std::string_view text) { return *base::parseRFC3339(text); }

  // Anything but the state file counts, so an unreleased lock shows up here as well as a temporary
  // file.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename() != "update.json") out.push_back(e.path().filename().string());
    }
    return out;
  }
};

TEST_F(StateTest, SavesCompactOwnerOnlyJSONAndReadsItBack) {
  ASSERT_FALSE(SaveState(base::Context::Background(), path, at("2026-10-26T11:57:00.25+03:00"),
                         "2026.10.26.1157"));
  EXPECT_EQ(readFile(path),
            R"({"checked_at":"2026-10-26T11:57:00.25+03:00","latest":"2026.10.26.1157"})");
  EXPECT_EQ(fileMode(path), 0600);
  EXPECT_EQ(fileMode(dir), 0700);
  // Both "a" and "quillmar" were missing, so the mode must hold for each level created.
  EXPECT_EQ(fileMode(dir.parent_path()), 0700);
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
  State s = LoadState(path);
  EXPECT_TRUE(s.CheckedAt.identical(at("2026-10-26T11:57:00.25+03:00")));
  EXPECT_EQ(s.Latest, "2026.10.26.1157");
}

TEST_F(StateTest, AnythingButAStateReadsAsNeverChecked) {
  fs::create_directories(dir);
  // The last text is 102400 blanks before the braces, which puts it over the 65536-byte cap.
  const std::vector<std::string> texts = {"", "{", "[]",
                                          R"({"checked_at":"yesterday","latest":"x"})",
                                          std::string(100 << 10, ' ') + "{}"};
  for (const std::string& text : texts) {
    writeFile(path, text);
    State s = LoadState(path);
    EXPECT_TRUE(s.CheckedAt.isZero()) << text.substr(0, 40);
    EXPECT_EQ(s.Latest, "");
  }
  EXPECT_TRUE(LoadState((dir / "missing.json").string()).CheckedAt.isZero());
}

TEST_F(StateTest, AStaleLockIsClearedAndABusyOneWins) {
  fs::create_directories(dir);
  writeFile(lock, "");
  // 31 seconds old: left by a process that ended while holding it.
  struct utimbuf old {
    ::time(nullptr) - 31, ::time(nullptr) - 31
  };
  // The age has to exceed UpdateLockStale, which this test leaves as configured.
  ASSERT_EQ(::utime(lock.c_str(), &old), 0);
  ASSERT_FALSE(
      SaveState(base::Context::Background(), path, at("2026-10-26T11:57:00Z"), "2026.10.26.1157"));
  EXPECT_FALSE(fs::exists(lock));

  // A fresh lock held past the wait: the state stays as it was.
  writeFile(lock, "");
  base::Status err =
      SaveState(base::Context::Background(), path, at("2026-10-27T11:57:00Z"), "2026.10.27.1157");
  EXPECT_EQ(err.message(), "selfupdate: state lock " + lock + " is busy");
  EXPECT_EQ(LoadState(path).Latest, "2026.10.26.1157");
  EXPECT_TRUE(fs::exists(lock));

  // The same lock for a caller that has given up: no waiting, and the reason is the context's.
  base::Context abandoned = base::WithCancel(base::Context::Background());
  abandoned.cancel();
  err = SaveState(abandoned, path, at("2026-10-27T11:57:00Z"), "2026.10.27.1157");
  EXPECT_EQ(err.message(), "selfupdate: state lock " + lock + ": context canceled");
  EXPECT_TRUE(base::is(err, base::Canceled));
  EXPECT_EQ(LoadState(path).Latest, "2026.10.26.1157");
  EXPECT_TRUE(fs::exists(lock));
}

TEST_F(StateTest, ConcurrentWritersNeverLeaveAPartialFile) {
  ::setenv("QUILLMAR_UPDATE_LOCK_WAIT", "10s", 1);
  // Four writers make 100 saves under one lock, so the fixture's 300 ms could run out for a writer
  // that is merely queuing.
  settings::init();
  std::atomic<bool> done = false;
  std::atomic<int> torn = 0;
  std::jthread reader([&] {
    while (!done) {
      // A missing file also loads with an empty Latest, so existence is checked first to keep the
      // time before the first save from counting.
      if (fs::exists(path) && LoadState(path).Latest.empty()) ++torn;
    }
  });
  std::vector<std::jthread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        // Each save gets its own version, so none is skipped as unchanged: writer 2 at step 7
        // gives "2026.10.26.1217".
        std::string version = "2026.10.26.1" + std::to_string(w) + std::to_string(10 + i);
        EXPECT_FALSE(SaveState(base::Context::Background(), path, base::Time::Now(), version));
      }
    });
  }
  // Destroying the jthreads joins them. The reader is stopped only afterwards, so it keeps loading
  // for as long as anything is written.
  writers.clear();
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_F(StateTest, AFailedReplacementLeavesNoTemporaryFile) {
  // A directory with something in it stands at the state path, so the temporary file is written
  // but cannot be renamed over it.
  fs::create_directories(dir / "update.json" / "occupied");
  base::Status err = writeFileAtomic(path, "{}");
  EXPECT_THAT(err.message(), ::testing::StartsWith("selfupdate: replace state " + path + ": "));
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quillmar::selfupdate
