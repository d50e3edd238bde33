#include "clientconfig/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/atomicfile.h"
#include "base/files.h"
#include "base/output.h"
#include "base/printf.h"

namespace quillmar::clientconfig {

using base::dirOf;
using base::sysError;

namespace {

// The file holds three short values; anything bigger is not ours.
constexpr size_t kMaxFileBytes = 1 << 20;

base::Result<std::string> userConfigDir() {
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the base directory rules ask.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (home && home[0] != '\0') return std::string(home) + "/.config";
  return base::fail(base::Error::New("neither $XDG_CONFIG_HOME nor $HOME is set"));
}

base::Result<std::string> readFile(const std::string& path, bool& missing) {
  missing = false;
  // Non-blocking open: a named pipe in place of the file must not hang every command.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    return base::fail(sysError("open", path));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    base::Error err = S_ISDIR(st.st_mode) ? base::Error::New(path + " is a directory")
                                          : base::Error::New(path + " is not a regular file");
    ::close(fd);
    return base::fail(err);
  }
  std::string data;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::Error err = sysError("read", path);
      ::close(fd);
      return base::fail(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxFileBytes) {
      ::close(fd);
      return base::fail(
          base::Error::New(fmt::format("file is larger than {} bytes", kMaxFileBytes)));
    }
  }
  ::close(fd);
  return data;
}

// An existing directory that others may write to: the user's own is made owner-only before the
// token goes in (others could otherwise replace the file with one that sends the token
// elsewhere); one the user cannot change gets a warning. A sticky directory such as /tmp
// is shared by design and keeps others away from files that are not theirs: it is left alone.
void restrictDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // the write that follows reports what is wrong
  struct stat st {};
  // Reading the token needs the file's own permission, which is the owner's alone, so a home
  // directory of 0755 named through QUILLMAR_CONFIG is left as the user set it.
  bool loose = ::fstat(fd, &st) == 0 && (st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0;
  if (loose && (st.st_uid != ::geteuid() || ::fchmod(fd, 0700) != 0)) {
    base::writeStderr(base::formatf(
        "внимание: каталог конфига %s доступен другим пользователям; закрыть его (chmod 700) может "
        "только владелец\n",
        dir));
  }
  ::close(fd);
}

}  // namespace

base::Result<std::string> Path() {
  const char* explicitPath = std::getenv("QUILLMAR_CONFIG");
  if (explicitPath && explicitPath[0] != '\0') return std::string(explicitPath);
  base::Result<std::string> dir = userConfigDir();
  if (!dir) return base::fail(base::Errorf("resolve config dir: {}", dir.error()));
  return *dir + "/quillmar/config.json";
}

base::Result<Config> Load() {
  base::Result<std::string> path = Path();
  if (!path) return base::fail(path.error());
  bool missing = false;
  base::Result<std::string> data = readFile(*path, missing);
  if (!data) {
    if (missing) return Config{std::string(DefaultServer), {}, {}};
    return base::fail(base::Errorf("read {}: {}", *path, data.error()));
  }
  Config c;
  if (base::Status err = json::decode(*data, c)) {
    return base::fail(base::Errorf("parse {}: {}", *path, err));
  }
  if (c.Server.empty()) c.Server = DefaultServer;
  return c;
}

base::Status Save(std::string_view server, std::string_view token,
                  const std::vector<std::string>& mcpAllow) {
  base::Result<std::string> path = Path();
  if (!path) return path.error();
  std::string dir = dirOf(*path);
  if (base::Status err = base::mkdirAll(dir, 0700))
    return base::Errorf("create config dir: {}", err);
  restrictDir(dir);

  Config c{std::string(server), std::string(token), mcpAllow};
  std::string content = json::encode(c, {.indent = "  "}) + "\n";

  base::Result<base::AtomicFile> file = base::AtomicFile::Create(*path);
  if (!file) return base::Errorf("create temp config: {}", file.error());
  if (base::Status err = file->write(content)) return base::Errorf("write config: {}", err);
  if (base::Status err = file->commit()) return base::Errorf("replace {}: {}", *path, err);
  return {};
}

}  // namespace quillmar::clientconfig
