// Small file-system helpers for the components that write files of their own (configuration,
// update state, the executable, export output): failures in the usual form, writes that finish
// and directories made owner-only. Whole files are replaced through base/atomicfile.h.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmar::base {

// A failed system call in the usual "<op> <path>: <reason>" form, from errno.
Error sysError(std::string_view op, std::string_view path);

// The directory part of a path: "." when there is none, "/" for a file in the root.
std::string dirOf(const std::string& path);

// Writes all of `bytes` to the file descriptor, retrying short writes and EINTR. Failure: the
// system's reason alone ("Broken pipe"), for the caller to put after its operation and file.
Status writeFull(int fd, std::string_view bytes);

// mkdir -p: creates `dir` and every missing parent with `mode`; existing directories are left
// as they are.
Status mkdirAll(const std::string& dir, unsigned mode);

}  // namespace quillmar::base
