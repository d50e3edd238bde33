/*
 * Exercises replace() on real files in a temporary home, with the rename step swapped for one that
 * fails on chosen sources. Each test starts from an executable holding "previous" and then looks
 * at the contents, modes and names left in the directory. Because failures are picked by source
 * path, a test can break the move aside, the final rename or the rollback separately.
 */
#include "selfupdate/replace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"

namespace quillmar::selfupdate {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::fileMode;
using testsupport::readFile;
using testsupport::writeFile;

class ReplaceTest : public ::testing::Test {
 protected:
  testsupport::TempHome home;
  // Members initialise in declaration order, so home has to come before dir, dir before exe and
  // exe before old.
  fs::path dir = home.root() / "bin";
  std::string exe = (dir / "quillmar").string();
  std::string old = exe + ".old";

  void SetUp() override {
    fs::create_directories(dir);
    writeFile(exe, "previous");
    fs::permissions(exe, fs::perms(0755));
  }

  // Names in the directory besides the executable and its old copy: leftovers.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      if (name != "quillmar" && name != "quillmar.old") out.push_back(name);
    }
    return out;
  }

  // The ordinary rename, failing where `failFrom` is the source.
  Rename failingFrom(std::function<bool(const std::string&)> failFrom) {
    // The predicate is captured by value, so the returned Rename stays usable after this call's
    // argument is gone.
    return [failFrom](const std::string& from, const std::string& to) -> base::Status {
      if (failFrom(from)) return base::Error::New("rename " + from + ": injected failure");
      return osRename(from, to);
    };
  }
};

TEST_F(ReplaceTest, InstallsAnExecutableAndKeepsThePreviousAside) {
  // An old copy already in the way must not stop the update. It is replaced by the executable that
  // was current.
  writeFile(old, "stale copy of an earlier update");
  ASSERT_FALSE(replace(exe, "new build", true, osRename));
  EXPECT_EQ(readFile(exe), "new build");
  EXPECT_EQ(fileMode(exe), 0755);
  EXPECT_EQ(readFile(old), "previous");
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_F(ReplaceTest, WithoutMovingAsideOnlyTheNewFileRemains) {
  ASSERT_FALSE(replace(exe, "new build", false, osRename));
  EXPECT_EQ(readFile(exe), "new build");
  EXPECT_FALSE(fs::exists(old));
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_F(ReplaceTest, AFailedInstallationPutsThePreviousBack) {
  // Matches the temporary file's name only. Moving exe aside and renaming old back have other
  // sources, so both really happen and the rollback succeeds.
  auto temp = [](const std::string& from) { return from.find("/.quillmar-") != std::string::npos; };
  base::Status err = replace(exe, "new build", true, failingFrom(temp));
  EXPECT_THAT(err.message(), StartsWith("selfupdate: install (previous binary restored): rename "));
  EXPECT_EQ(readFile(exe), "previous");
  EXPECT_EQ(fileMode(exe), 0755);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_F(ReplaceTest, AFailedRollbackNamesWhereThePreviousIs) {
  // The first rename, exe to old, goes through. The second fails on the temporary file and the
  // third, the rollback, fails on old.
  auto tempOrOld = [this](const std::string& from) {
    return from.find("/.quillmar-") != std::string::npos || from == old;
  };
  base::Status err = replace(exe, "new build", true, failingFrom(tempOrOld));
  EXPECT_THAT(err.message(), StartsWith("selfupdate: install: rename "));
  EXPECT_THAT(err.message(), HasSubstr("(rollback failed, previous binary kept at " + old +
                                       ": rename " + old + ": injected failure)"));
  // With both later renames refused, the previous build exists only under the old name, which is
  // why the message must give it.
  EXPECT_FALSE(fs::exists(exe));
  EXPECT_EQ(readFile(old), "previous");
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_F(ReplaceTest, AFailedMoveAsideChangesNothing) {
  base::Status err = replace(exe, "new build", true,
                             failingFrom([this](const std::string& f) { return f == exe; }));
  EXPECT_THAT(err.message(), StartsWith("selfupdate: move old binary aside: rename "));
  EXPECT_EQ(readFile(exe), "previous");
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_F(ReplaceTest, ADirectoryWithoutATempFileNamesTheDirectory) {
  // The parent directory is never created, so the temporary file cannot be opened and no rename is
  // reached.
  std::string missing = (home.root() / "gone").string();
  base::Status err = replace(missing + "/quillmar", "new build", true, osRename);
  EXPECT_THAT(err.message(),
              StartsWith("selfupdate: temp file in " + missing + " (no write permission?): open " +
                         missing + "/.quillmar-"));
}

}  // namespace
}  // namespace quillmar::selfupdate
