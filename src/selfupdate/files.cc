#include "selfupdate/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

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

base::Error sysError(std::string_view op, const std::string& path) {
  return base::Error::New(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

base::Result<TempFile> createTemp(const std::string& dir, std::string_view prefix) {
  // A name already taken is tried again with another random part; anything else is final.
  for (int attempt = 0;; ++attempt) {
    std::string path = dir + "/" + std::string(prefix) + randomPart();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{fd, path};
    if (errno != EEXIST || attempt == 100) return base::fail(sysError("open", path));
  }
}

RemoveOnExit::~RemoveOnExit() { ::unlink(path.c_str()); }

base::Status mkdirAll(const std::string& dir, unsigned mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    errno = ENOTDIR;
    return sysError("mkdir", dir);
  }
  std::string parent = dirOf(dir);
  if (parent != dir) {
    if (base::Status err = mkdirAll(parent, mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return sysError("mkdir", dir);
  return {};
}

base::Status writeAndSync(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write", path);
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

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace quillmar::selfupdate
