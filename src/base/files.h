// Small file-system helpers for the components that write files of their own (configuration,
// update state, the executable): failures in the usual form and directories made owner-only.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmar::base {

// A failed system call in the usual "<op> <path>: <reason>" form, from errno.
Error sysError(std::string_view op, std::string_view path);

// The directory part of a path: "." when there is none, "/" for a file in the root.
std::string dirOf(const std::string& path);

// mkdir -p: creates `dir` and every missing parent with `mode`; existing directories are left
// as they are.
Status mkdirAll(const std::string& dir, unsigned mode);

}  // namespace quillmar::base
