// File helpers shared by the installation of a new executable and the update-check state: both
// write a temporary file beside their target and rename it into place. Internal to selfupdate.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmar::selfupdate {

// A failed system call in the usual form: "<op> <path>: <reason>", from errno.
base::Error sysError(std::string_view op, const std::string& path);

// A new file "<dir>/<prefix><random>" created exclusively with owner-only permissions. Closing
// and removing it are the caller's; `path` stays set for the removal.
struct TempFile {
  int fd = -1;
  std::string path;
};
base::Result<TempFile> createTemp(const std::string& dir, std::string_view prefix);

// Deletes a temporary file when it goes out of scope; after a rename moved it away this quietly
// does nothing.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit();
};

// Creates `dir` and its missing parents with `mode`; an existing directory is fine.
base::Status mkdirAll(const std::string& dir, unsigned mode);

// Writes all of `data` and flushes it to the disk, so that a rename that follows can never
// expose a truncated file after a power loss.
base::Status writeAndSync(int fd, const std::string& path, std::string_view data);

// Flushes a directory's entries (the renames just made in it); failures are ignored, since the
// renames themselves succeeded.
void syncDir(const std::string& dir);

// The directory part of a path ("." when there is none).
std::string dirOf(const std::string& path);

}  // namespace quillmar::selfupdate
