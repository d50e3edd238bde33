/*
 * Creates, fills and flushes temporary files and flushes directories, so that a caller can replace
 * a target by rename without a half-written file appearing under its name. The order is
 * createTemp, writeAndSync, the rename, then syncDir, while a RemoveOnExit clears the temporary
 * file if the rename is never reached.
 */
#include "selfupdate/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

namespace quillmar::selfupdate {

namespace {

// Twelve letters and digits from the system's random source.
std::string randomPart() {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[12];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += alphabet[b % (sizeof alphabet - 1)];
  return out;
}

}  // namespace

base::Result<TempFile> createTemp(const std::string& dir, std::string_view prefix) {
  // A name already taken is tried again with another random part; anything else is final.
  for (int attempt = 0;; ++attempt) {
    std::string path = dir + "/" + std::string(prefix) + randomPart();
    // O_EXCL makes a name that exists, even as a symbolic link, fail with EEXIST instead of being
    // opened.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{fd, path};
    // Attempts count from 0, so the 101st collision is the one reported.
    if (errno != EEXIST || attempt == 100) return base::fail(sysError("open", path));
  }
}

RemoveOnExit::~RemoveOnExit() { ::unlink(path.c_str()); }

base::Status writeAndSync(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write", path);
    // write may take fewer bytes than offered; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return sysError("sync", path);
  return {};
}

void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace quillmar::selfupdate
