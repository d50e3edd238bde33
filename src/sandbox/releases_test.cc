/*
 * Calls releaseAnswer directly on a small directory of real files, without a server. The fixture
 * builds that directory before each test and removes it afterwards, and get() wraps a path and
 * method into a request. A last test checks that the command line fills the same ReleaseOptions.
 */
#include "sandbox/releases.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sandbox/options.h"

namespace quillmar::sandbox {
namespace {

namespace fs = std::filesystem;

class ReleasesTest : public ::testing::Test {
 protected:
  // The process id keeps test programs that run at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("quillmar-releases-" + std::to_string(::getpid()));
  ReleaseOptions options{dir.string(), "2026.06.01.0000"};

  void SetUp() override {
    fs::create_directories(dir / "nested");
    write("latest.json", R"({"version":"2026.10.26.1157"})");
    // The length is given because the first byte is NUL; without it the string would be empty and
    // the binary case untested.
    write("SHA256SUMS.sig", std::string("\0\xff\x01", 3));
    write(".hidden", "secret");
    write("nested/file", "inner");
  }
  void TearDown() override { fs::remove_all(dir); }

  void write(const std::string& name, const std::string& data) {
    std::ofstream(dir / name, std::ios::binary) << data;
  }

  HttpResponse get(const std::string& path, std::string method = "GET") {
    HttpRequest r;
    r.method = std::move(method);
    r.path = path;
    return releaseAnswer(options, r);
  }
};

TEST_F(ReleasesTest, ServesTheDirectoryAndThePolicy) {
  HttpResponse latest = get("/cli/latest.json");
  EXPECT_EQ(latest.status, 200);
  EXPECT_EQ(latest.body, R"({"version":"2026.10.26.1157"})");
  EXPECT_EQ(get("/cli/SHA256SUMS.sig").body, std::string("\0\xff\x01", 3));
  HttpResponse policy = get("/api/v1/cli");
  EXPECT_EQ(policy.status, 200);
  EXPECT_EQ(policy.body, R"({"min_version":"2026.06.01.0000"})");
  EXPECT_EQ(get("/cli/latest.json", "POST").status, 405);
  EXPECT_TRUE(isReleasePath("/cli/anything"));
  EXPECT_TRUE(isReleasePath("/api/v1/cli"));
  EXPECT_FALSE(isReleasePath("/api/v1/cli/x"));
}

TEST_F(ReleasesTest, OnlyPlainFilesOfTheDirectory) {
  // SetUp writes no SHA256SUMS, so that row is a missing file, while .hidden and nested/file exist
  // and must still be refused. "%2e%2e" is taken literally, as a name no file has.
  for (std::string path : {"/cli/SHA256SUMS", "/cli/", "/cli/.hidden", "/cli/nested",
                           "/cli/nested/file", "/cli/../releases", "/cli/..", "/cli/%2e%2e"}) {
    EXPECT_EQ(get(path).status, 404) << path;
  }
  // The file is still on disk, so this 404 comes from the empty directory setting.
  options.dir.clear();
  EXPECT_EQ(get("/cli/latest.json").status, 404);
}

TEST(ReleaseOptions, FromTheCommandLine) {
  auto o = parseOptions({"--releases", "/srv/releases", "--min-version=2026.06.01.0000"});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->releases.dir, "/srv/releases");
  EXPECT_EQ(o->releases.minVersion, "2026.06.01.0000");
}

}  // namespace
}  // namespace quillmar::sandbox
