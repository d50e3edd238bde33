#include "selfupdate/replace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "selfupdate/files.h"

namespace quillmar::selfupdate {

base::Status osRename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return base::Error::New(fmt::format("rename {} {}: {}", from, to, std::strerror(errno)));
}

base::Status replace(const std::string& exe, std::string_view bytes, bool moveAside,
                     const Rename& rename) {
  std::string dir = dirOf(exe);
  auto tmp = createTemp(dir, ".quillmar-");
  if (!tmp) {
    return base::Errorf("selfupdate: temp file in {} (no write permission?): {}", dir,
                        tmp.error());
  }
  // Gone on every way out; after the installation there is nothing left under this name.
  RemoveOnExit removeTemp{tmp->path};

  if (base::Status err = writeAndSync(tmp->fd, tmp->path, bytes)) {
    ::close(tmp->fd);
    return base::Errorf("selfupdate: write: {}", err);
  }
  if (::close(tmp->fd) != 0) return base::Errorf("selfupdate: close: {}", sysError("close", tmp->path));
  if (::chmod(tmp->path.c_str(), 0755) != 0) {
    return base::Errorf("selfupdate: chmod: {}", sysError("chmod", tmp->path));
  }

  if (!moveAside) {
    if (base::Status err = rename(tmp->path, exe)) return base::Errorf("selfupdate: install: {}", err);
    syncDir(dir);
    return {};
  }
  std::string old = exe + ".old";
  ::unlink(old.c_str());
  if (base::Status err = rename(exe, old)) {
    return base::Errorf("selfupdate: move old binary aside: {}", err);
  }
  if (base::Status err = rename(tmp->path, exe)) {
    if (base::Status back = rename(old, exe)) {
      syncDir(dir);
      return base::Errorf("selfupdate: install: {} (rollback failed, previous binary kept at {}: {})",
                          err, old, back);
    }
    syncDir(dir);
    return base::Errorf("selfupdate: install (previous binary restored): {}", err);
  }
  syncDir(dir);
  return {};
}

}  // namespace quillmar::selfupdate
