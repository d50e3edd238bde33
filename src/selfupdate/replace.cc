/*
 * Swaps the executable on disk for new bytes. The bytes go to a temporary file first, and commit()
 * then calls back with the temporary and target names, so that the caller's Rename does the final
 * step. With moveAside that step is two renames, and the first is undone if the second fails. A
 * Status that tests true is an error throughout.
 */
#include "selfupdate/replace.h"

#include <fmt/format.h>
#include <unistd.h>

#include "base/atomicfile.h"
#include "base/files.h"

namespace quillmar::selfupdate {

namespace {

// Puts the finished new file `temp` in place of `exe`, moving the running executable aside to
// `old` first and back again if the new one cannot take its name.
base::Status installMovingAside(const std::string& temp, const std::string& exe,
                                const std::string& old, const Rename& rename) {
  ::unlink(old.c_str());
  // A failure here leaves exe under its own name, so there is nothing to roll back.
  if (base::Status err = rename(exe, old)) return base::Errorf("move old binary aside: {}", err);
  // By now exe has given up its name, so a failure here has to be answered by renaming old back.
  base::Status err = rename(temp, exe);
  if (!err) return {};
  if (base::Status back = rename(old, exe)) {
    return base::Errorf("install: {} (rollback failed, previous binary kept at {}: {})", err, old,
                        back);
  }
  return base::Errorf("install (previous binary restored): {}", err);
}

}  // namespace

base::Status osRename(const std::string& from, const std::string& to) {
  return base::renameFile(from, to);
}

base::Status replace(const std::string& exe, std::string_view bytes, bool moveAside,
                     const Rename& rename) {
  auto file = base::AtomicFile::Create(exe, 0755);
  if (!file) {
    return base::Errorf("selfupdate: temp file in {} (no write permission?): {}", base::dirOf(exe),
                        file.error());
  }
  if (base::Status err = file->write(bytes)) return base::Errorf("selfupdate: write: {}", err);
  base::Status err = file->commit([&](const std::string& temp, const std::string& target) {
    if (moveAside) return installMovingAside(temp, target, target + ".old", rename);
    base::Status failed = rename(temp, target);
    return failed ? base::Errorf("install: {}", failed) : failed;
  });
  if (err) return base::Errorf("selfupdate: {}", err);
  return {};
}

}  // namespace quillmar::selfupdate
