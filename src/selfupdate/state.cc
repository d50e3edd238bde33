/*
 * Loads and saves the update-check state. SaveState encodes the new state, makes the directory,
 * takes the lock, and writes only if the bytes differ, then releases the lock. LoadState takes no
 * lock, relying on the file being replaced as a whole by writeFileAtomic. The lock is the mere
 * existence of a file: whoever creates it holds it, and unlinking it is the release.
 */
#include "selfupdate/state.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/atomicfile.h"
#include "base/files.h"
#include "settings/settings.h"

namespace quillmar::selfupdate {

namespace {

// The file is a few dozen bytes; anything much larger is not ours.
constexpr size_t kMaxStateBytes = 64 << 10;

constexpr auto kLockRetry = std::chrono::milliseconds(20);

// The whole file, or nothing when it is missing, unreadable or too large.
std::optional<std::string> readSmallFile(const std::string& path) {
  // Non-blocking, so that a named pipe in its place cannot hang a command.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The size is checked before appending, so out never exceeds the cap. A file of exactly 65536
    // bytes passes: sixteen full reads of 4096, then one that returns 0. One byte more is refused.
    if (n <= 0 || out.size() + static_cast<size_t>(n) > kMaxStateBytes) {
      ::close(fd);
      if (n == 0) return out;
      return std::nullopt;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// Whether the lock file's modification time lies more than `stale` in the past.
bool isStale(const std::string& lockPath, base::Duration stale) {
  struct stat st {};
  // The lock may have been released since the failed open. Reporting it as not stale just sends
  // the caller round for another try.
  if (::stat(lockPath.c_str(), &st) != 0) return false;
  auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return std::chrono::system_clock::now() - modified > stale;
}

}  // namespace

State LoadState(const std::string& path) {
  State s;
  std::optional<std::string> text = readSmallFile(path);
  // A fresh State is returned rather than s, which a failed decode may have partly filled.
  if (!text || json::decode(*text, s)) return State{};
  return s;
}

base::Status SaveState(const base::Context& ctx, const std::string& path,
                       const base::Time& checkedAt, std::string_view latest) {
  std::string data = json::encode(State{checkedAt, std::string(latest)});
  // The lock file lies in the same directory, so this has to come before locking.
  if (base::Status err = base::mkdirAll(base::dirOf(path), 0700)) return err;
  auto release = lockState(ctx, path + ".lock");
  if (!release) return release.error();
  base::Status err;
  // Compared under the lock, so no other holder writes in between. A missing file reads as
  // nullopt, which differs from any string and so is written.
  if (readSmallFile(path) != data) err = writeFileAtomic(path, data);
  (*release)();
  return err;
}

base::Result<std::function<void()>> lockState(const base::Context& ctx,
                                              const std::string& lockPath) {
  const settings::Values& s = settings::get();
  // A steady clock keeps the wait the same length if the system time is changed. The deadline is
  // tested only after an attempt, so even a zero wait tries once.
  auto deadline = std::chrono::steady_clock::now() + s.UpdateLockWait;
  for (;;) {
    // O_EXCL makes the check and the creation one step, so of several processes just one succeeds.
    int fd = ::open(lockPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      // The path is copied into the release, which outlives this call's reference parameter.
      return std::function<void()>([lockPath] { ::unlink(lockPath.c_str()); });
    }
    if (errno != EEXIST) {
      return base::fail(
          base::Errorf("selfupdate: lock {}: {}", lockPath, base::sysError("open", lockPath)));
    }
    if (isStale(lockPath, s.UpdateLockStale)) {
      ::unlink(lockPath.c_str());
      continue;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return base::fail(
          base::Error::New(fmt::format("selfupdate: state lock {} is busy", lockPath)));
    }
    if (ctx.waitFor(kLockRetry)) {
      return base::fail(base::Errorf("selfupdate: state lock {}: {}", lockPath, ctx.err()));
    }
  }
}

base::Status writeFileAtomic(const std::string& path, std::string_view data) {
  base::Result<base::AtomicFile> file = base::AtomicFile::Create(path);
  if (!file) return base::Errorf("selfupdate: temp state file: {}", file.error());
  if (base::Status err = file->write(data)) return base::Errorf("selfupdate: write state: {}", err);
  if (base::Status err = file->commit()) {
    return base::Errorf("selfupdate: replace state {}: {}", path, err);
  }
  return {};
}

}  // namespace quillmar::selfupdate
