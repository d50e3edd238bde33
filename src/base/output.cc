#include "base/output.h"

#include <tuple>

#include "base/files.h"

namespace quillmar::base {

void writeAll(int fd, std::string_view text) {
  // The output a failure (a closed pipe) would be reported on is the one that failed; a reader
  // that went away must not turn into a failed command.
  std::ignore = writeFull(fd, text);
}

}  // namespace quillmar::base
