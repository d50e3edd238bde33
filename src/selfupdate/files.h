// File helpers shared by the installation of a new executable and the update-check state: both
// write a temporary file beside their target and rename it into place. Internal to selfupdate.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace quillmar::selfupdate {

using base::dirOf;
using base::sysError;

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

// Writes all of `data` and flushes it to the disk, so that a rename that follows can never
// expose a truncated file after a power loss.
base::Status writeAndSync(int fd, const std::string& path, std::string_view data);

// Flushes a directory's entries (the renames just made in it); failures are ignored, since the
// renames themselves succeeded.
void syncDir(const std::string& dir);

}  // namespace quillmar::selfupdate
