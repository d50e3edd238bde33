// Files replaced whole. The new content goes to a temporary file beside the target and only a
// complete file, synced to the disk, ever appears under the target's name: a reader sees the old
// content or the new one, never a part, and a crash or power loss leaves one of the two behind.
// Every writer of a file this program owns (configuration, update state, the executable, export
// output) goes through here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmar::base {

class AtomicFile {
 public:
  // The last step of commit: moves the finished temporary file to the target. The default is a
  // rename over the target; a caller that must do more (keep the previous file aside) passes its
  // own. Its error is returned unchanged.
  using Install = std::function<Status(const std::string& temp, const std::string& target)>;

  // Creates the temporary file ".quillmar-<name>-<random>.part" in the target's directory,
  // exclusively and owner-only. <name> is the target's file name, shortened where the whole
  // would not fit in the directory's name-length limit. `mode` is what the target gets at
  // commit. Failure: "open <temporary path>: <reason>".
  static Result<AtomicFile> Create(std::string target, unsigned mode = 0600);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  // An uncommitted file is removed: an abandoned write leaves nothing behind.
  ~AtomicFile();

  // Appends all of `bytes`. Failure: "write <temporary path>: <reason>".
  Status write(std::string_view bytes);

  // Gives the file its mode, syncs and closes it, installs it and syncs the directory, so that
  // the new name survives a crash too. On any failure the temporary file is removed and the
  // target is as it was (or as `install` left it). Errors name the step and the temporary path:
  // "sync <path>: <reason>"; the default install's is "rename <path> <target>: <reason>".
  Status commit();
  Status commit(const Install& install);

  const std::string& target() const { return target_; }
  const std::string& tempPath() const { return temp_; }

 private:
  AtomicFile(std::string target, std::string temp, int fd, unsigned mode)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(fd), mode_(mode) {}
  // Closes the file if open and removes the temporary file if it is still ours.
  void discard();

  std::string target_;
  std::string temp_;
  int fd_ = -1;
  unsigned mode_ = 0600;
  bool pending_ = true;  // the temporary file exists and nobody else has it
  int64_t written_ = 0;
  int64_t writeBackFrom_ = 0;
};

// rename(2) with both names in the error: "rename <from> <to>: <reason>".
Status renameFile(const std::string& from, const std::string& to);

}  // namespace quillmar::base
