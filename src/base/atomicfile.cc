#include "base/atomicfile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <utility>

#include "base/files.h"

namespace quillmar::base {

namespace {

constexpr std::string_view kTempPrefix = ".quillmar-";
constexpr std::string_view kTempSuffix = ".part";
constexpr size_t kRandomChars = 16;
// A name already taken is tried again with another random part, this many times.
constexpr int kCreateAttempts = 100;
// Large files (an export, the executable) start their disk writes every few megabytes, so that
// the sync before the rename finds little left to do.
constexpr int64_t kWriteBackStep = 8 << 20;

// Sixteen hex digits from the system's random source.
std::string randomPart() {
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    // Without the kernel's randomness the exclusive create still keeps two writers apart.
    bits = static_cast<uint64_t>(::getpid()) << 32 ^
           static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return fmt::format("{:016x}", bits);
}

// The longest file name the directory takes.
size_t nameMax(const std::string& dir) {
  long max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return max > 0 ? static_cast<size_t>(max) : NAME_MAX;
}

// At most `size` bytes of `name`, not ending inside a UTF-8 sequence.
std::string_view shortened(std::string_view name, size_t size) {
  if (name.size() <= size) return name;
  while (size > 0 && (static_cast<unsigned char>(name[size]) & 0xC0) == 0x80) --size;
  return name.substr(0, size);
}

// Flushes the directory's entries; a failure is not reported, since what it would make
// durable has already happened.
void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<AtomicFile> AtomicFile::Create(std::string target, unsigned mode) {
  size_t nameAt = target.find_last_of('/') + 1;  // 0 when there is no slash
  std::string_view name = std::string_view(target).substr(nameAt);
  size_t fixed = kTempPrefix.size() + 1 + kRandomChars + kTempSuffix.size();
  size_t max = nameMax(dirOf(target));
  std::string stem = target.substr(0, nameAt) + std::string(kTempPrefix) +
                     std::string(shortened(name, max > fixed ? max - fixed : 0)) + "-";
  for (int attempt = 1;; ++attempt) {
    std::string temp = stem + randomPart() + std::string(kTempSuffix);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return AtomicFile(std::move(target), std::move(temp), fd, mode);
    if (errno != EEXIST || attempt == kCreateAttempts) return fail(sysError("open", temp));
  }
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)),
      mode_(other.mode_),
      pending_(std::exchange(other.pending_, false)),
      written_(other.written_),
      writeBackFrom_(other.writeBackFrom_) {}

AtomicFile::~AtomicFile() { discard(); }

Status AtomicFile::write(std::string_view bytes) {
  if (Status err = writeFull(fd_, bytes)) return Errorf("write {}: {}", temp_, err);
  written_ += static_cast<int64_t>(bytes.size());
  if (written_ - writeBackFrom_ >= kWriteBackStep) {
    // Only starts the writing; a failure shows again, and is reported, at the sync.
    ::sync_file_range(fd_, writeBackFrom_, written_ - writeBackFrom_, SYNC_FILE_RANGE_WRITE);
    writeBackFrom_ = written_;
  }
  return {};
}

Status AtomicFile::commit() { return commit(renameFile); }

Status AtomicFile::commit(const Install& install) {
  Status err;
  // The umask had its say at the create; the target gets exactly the mode asked for.
  if (::fchmod(fd_, mode_) != 0) {
    err = sysError("chmod", temp_);
  } else if (::fsync(fd_) != 0) {
    // A rename is only as durable as the data behind it.
    err = sysError("sync", temp_);
  }
  if (::close(std::exchange(fd_, -1)) != 0 && !err) err = sysError("close", temp_);
  if (!err) {
    err = install(temp_, target_);
    if (!err) pending_ = false;
    syncDir(dirOf(target_));
  }
  discard();
  return err;
}

void AtomicFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (pending_) ::unlink(temp_.c_str());
  pending_ = false;
}

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return Error::New(fmt::format("rename {} {}: {}", from, to, std::strerror(errno)));
}

}  // namespace quillmar::base
