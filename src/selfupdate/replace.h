// Installing a verified executable in place of the running one. The new file is complete, on
// the disk and executable before any rename; the running file is moved aside to "<path>.old"
// (the frame deletes it at the next start) and put back if the final rename fails.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmar::selfupdate {

// Renames `from` to `to`, replacing `to`; an error names both.
using Rename = std::function<base::Status(const std::string& from, const std::string& to)>;

// The system's rename(2).
base::Status osRename(const std::string& from, const std::string& to);

// Writes `bytes` through base::AtomicFile (mode 0755) beside `exe` and renames it over `exe`;
// with `moveAside` the running executable goes to "<exe>.old" first. The temporary file never
// outlives the call. Every failure leaves the previous executable under its own name, except a
// failed rollback, whose message names where it was kept.
base::Status replace(const std::string& exe, std::string_view bytes, bool moveAside,
                     const Rename& rename);

}  // namespace quillmar::selfupdate
