/*
 * Exercises `AtomicFile` on a real file system, since its promises concern what is left on disk.
 * Tests on the fixture get a directory of their own, run create, write and commit or break off
 * somewhere between, then compare the target's content and the full directory listing with what is
 * expected. The write failure runs in a child process because it changes limits of the whole
 * process. The last test calls `writeFull` directly on a bare descriptor.
 */
#include "base/atomicfile.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/utf8.h"

namespace quillmar::base {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary, closed at the end of the statement, so the text is in the file on
// return. Existing content is replaced.
void writeText(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Looks at the name itself and does not follow a symbolic link; -1 means that nothing is there.
int modeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A fresh directory per test; every test ends by looking at what is left in it.
class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qm-atomicfile-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so `pattern` is the real path only
    // after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Hidden names are listed too, which is what lets a forgotten ".quillmar-" file show up. Sorted,
  // because directory order is unspecified.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(AtomicFileTest, ReplacesWhateverStandsAtTheTargetWithTheWholeContent) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& target)> before;
    unsigned mode;
  };
  const std::vector<Case> cases = {
      {"no file yet", [](const fs::path&) {}, 0600},
      {"a file of another mode",
       [](const fs::path& t) {
         writeText(t, "old");
         fs::permissions(t, fs::perms(0644));
       },
       0600},
      {"an executable's mode asked for", [](const fs::path& t) { writeText(t, "old"); }, 0755},
      {"a symbolic link: replaced, not written through",
       [](const fs::path& t) {
         // The link's text is relative, so it resolves beside the target. Content written through
         // the link would change "elsewhere", which must still say "kept" at the end.
         writeText(t.parent_path() / "elsewhere", "kept");
         fs::create_symlink("elsewhere", t);
       },
       0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so each starts from an emptied directory.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    fs::path target = dir_ / "out.json";
    c.before(target);
    ::umask(077);  // the mode asked for wins over the umask
    // An open with mode 0755 would give 0700 under this umask. The temporary file is created 0600
    // instead, and commit sets the final mode with fchmod, which the umask does not touch.
    Result<AtomicFile> file = AtomicFile::Create(target, c.mode);
    ::umask(022);
    ASSERT_TRUE(file) << file.error().message();
    // The same directory means the same file system in the ordinary case, which rename needs.
    EXPECT_EQ(fs::path(file->tempPath()).parent_path(), dir_);
    EXPECT_EQ(modeOf(file->tempPath()), 0600);  // owner-only while it is written
    // The empty piece checks that writing nothing is no error and changes nothing.
    for (std::string_view chunk : {"one ", "", "two ", "three"}) ASSERT_FALSE(file->write(chunk));
    ASSERT_FALSE(file->commit());
    EXPECT_EQ(readAll(target), "one two three");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(modeOf(target), static_cast<int>(c.mode));
    if (fs::exists(dir_ / "elsewhere")) {
      EXPECT_EQ(readAll(dir_ / "elsewhere"), "kept");
    }
    std::vector<std::string> left = names();
    std::erase(left, "elsewhere");
    EXPECT_THAT(left, ElementsAre("out.json"));
  }
}

TEST_F(AtomicFileTest, TemporaryNamesFitTheDirectorysLimit) {
  // The fixed parts of a temporary name take 10 + 1 + 16 + 5 = 32 bytes, so a limit above 40
  // leaves room for some of the target's name.
  const long max = ::pathconf(dir_.c_str(), _PC_NAME_MAX);
  ASSERT_GT(max, 40);
  std::string cyrillic;
  while (cyrillic.size() + 2 <= static_cast<size_t>(max)) cyrillic += "ж";
  // With a limit of 255, 223 bytes remain for the name: "a" stays whole and 240 letters are cut to
  // 223. The Cyrillic name has 254 bytes, and a cut at 223 would fall inside a letter, so it moves
  // back to 222.
  const std::vector<std::string> targets = {
      "a", std::string(240, 'n'), std::string(static_cast<size_t>(max), 'm'),
      cyrillic,  // two bytes a letter: a cut must not split one
  };
  for (const std::string& name : targets) {
    SCOPED_TRACE(name.size());
    Result<AtomicFile> file = AtomicFile::Create((dir_ / name).string());
    ASSERT_TRUE(file) << file.error().message();
    std::string temp = fs::path(file->tempPath()).filename();
    EXPECT_LE(temp.size(), static_cast<size_t>(max));
    // Compares a single byte of the name, which for the Cyrillic target is half a letter; the next
    // check is the one that sees whole characters.
    EXPECT_THAT(temp, StartsWith(".quillmar-" + name.substr(0, 1)));
    EXPECT_TRUE(utf8::valid(temp)) << temp;
    ASSERT_FALSE(file->write("x"));
    ASSERT_FALSE(file->commit());
    EXPECT_EQ(readAll(dir_ / name), "x");
    fs::remove(dir_ / name);
  }
  EXPECT_THAT(names(), IsEmpty());
}

TEST_F(AtomicFileTest, EveryFailureLeavesTheTargetAsItWasAndNoTemporaryFile) {
  writeText(dir_ / "blocker", "a file, not a directory");
  // A rename cannot put a file over a directory, so this target fails only at the last step of
  // commit, after the data has been written and synced.
  fs::create_directories(dir_ / "busy" / "occupied");
  const Status injected = Error::New("injected");
  struct Case {
    std::string name;
    fs::path target;
    std::function<Status(AtomicFile&)> finish;  // not run when the create fails
    std::string err;                            // the start of the error
  };
  const std::vector<Case> cases = {
      {"missing directory",
       dir_ / "missing" / "out",
       {},
       "open " + (dir_ / "missing").string() + "/.quillmar-out-"},
      {"a file in the directory's place",
       dir_ / "blocker" / "out",
       {},
       "open " + (dir_ / "blocker").string() + "/.quillmar-out-"},
      {"abandoned without a commit", dir_ / "old", [](AtomicFile& f) { return f.write("new"); },
       ""},
      {"rename over a directory", dir_ / "busy", [](AtomicFile& f) { return f.commit(); },
       "rename " + dir_.string() + "/.quillmar-busy-"},
      {"an install that fails", dir_ / "old",
       [&](AtomicFile& f) {
         return f.commit([&](const std::string&, const std::string&) { return injected; });
       },
       "injected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(dir_ / "old", "old");
    Status err;
    {
      // The inner block destroys the file before the checks below. In the abandoned case that
      // destructor is the only thing that removes the temporary file.
      Result<AtomicFile> file = AtomicFile::Create(c.target.string());
      err = file ? c.finish(*file) : file.error();
    }
    // Only the start is compared, because the random part of the temporary name follows it.
    EXPECT_THAT(err ? err.message() : "", StartsWith(c.err));
    EXPECT_EQ(readAll(dir_ / "old"), "old");
    EXPECT_THAT(names(), ElementsAre("blocker", "busy", "old"));
    EXPECT_TRUE(fs::exists(dir_ / "busy" / "occupied"));
  }
}

// Writes past a 64-byte file size limit, as a full disk would stop it, and prints the error.
[[noreturn]] void writePastTheSizeLimit(const fs::path& target) {
  ::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write beyond the limit fails with EFBIG instead of killing the
  // process.
  rlimit unlimited{};
  ::getrlimit(RLIMIT_FSIZE, &unlimited);
  // Lowers only the soft limit. The hard one is kept, so the old value can be restored without
  // privileges.
  rlimit limit{64, unlimited.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  Status err;
  {
    // The block matters: std::exit does not run destructors of locals, so the file must go out of
    // scope first or its temporary would stay behind.
    Result<AtomicFile> file = AtomicFile::Create(target.string());
    if (file) err = file->write(std::string(4096, 'x'));
  }
  ::setrlimit(RLIMIT_FSIZE, &unlimited);  // the message goes to a file as well
  std::fprintf(stderr, "%s\n", err ? err.message().c_str() : "no error");
  // The status is 0 when the write failed as intended, and 1 when it went through.
  std::exit(err ? 0 : 1);
}

TEST_F(AtomicFileTest, AFailedWriteIsReportedAndTheFileRemoved) {
  writeText(dir_ / "out", "old");
  // Runs in a child process, so the lowered limit and the ignored signal do not reach the other
  // tests. The directory is shared, and the parent checks below what the child left in it.
  EXPECT_EXIT(writePastTheSizeLimit(dir_ / "out"), ::testing::ExitedWithCode(0),
              "^write " + dir_.string() + "/\\.quillmar-out-[0-9a-f]+\\.part: File too large");
  EXPECT_EQ(readAll(dir_ / "out"), "old");
  EXPECT_THAT(names(), ElementsAre("out"));
}

TEST_F(AtomicFileTest, ALargeFileWrittenInManyPieces) {
  // Past the step at which the disk writes are started early.
  const std::string piece(1 << 20, 'p');
  Result<AtomicFile> file = AtomicFile::Create((dir_ / "big").string());
  ASSERT_TRUE(file);
  // The eighth piece brings the total to exactly 8 MiB and triggers the early disk write; the
  // ninth and the three bytes of "end" are left to the sync. The size must come to 9 * 1048576 + 3
  // = 9437187.
  for (int i = 0; i < 9; ++i) ASSERT_FALSE(file->write(piece));
  ASSERT_FALSE(file->write("end"));
  ASSERT_FALSE(file->commit());
  EXPECT_EQ(fs::file_size(dir_ / "big"), 9 * piece.size() + 3);
  EXPECT_THAT(names(), ElementsAre("big"));
}

TEST(WriteFull, GivesTheSystemsReason) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The descriptor is open for reading only. The message is the bare system text; the "write
  // <path>:" in front of it is added by `AtomicFile::write`.
  Status err = writeFull(fd, "x");
  ::close(fd);
  EXPECT_EQ(err.message(), "Bad file descriptor");
  EXPECT_FALSE(
      writeFull(fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC), std::string(1 << 20, 'x')));
  ::close(fd);
}

}  // namespace
}  // namespace quillmar::base
