/*
 * Wraps POSIX file calls so that failures come back as Error values built from errno.
 */
#include "base/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillmar::base {

Error sysError(std::string_view op, std::string_view path) {
  // Reads errno, so nothing that may change it can run between the failed call and this one.
  return Error::New(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

Status writeFull(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New(std::strerror(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status mkdirAll(const std::string& dir, unsigned mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // stat succeeded and left no reason behind, so one is set for sysError to read.
    errno = ENOTDIR;
    return sysError("mkdir", dir);
  }
  std::string parent = dirOf(dir);
  // dirOf maps "/" and "." to themselves, which ends the recursion.
  if (parent != dir) {
    if (Status err = mkdirAll(parent, mode)) return err;
  }
  // For "a/b/" the parent step has already made a/b, so EEXIST is no failure.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return sysError("mkdir", dir);
  return {};
}

}  // namespace quillmar::base
