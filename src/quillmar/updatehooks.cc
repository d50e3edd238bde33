#include "quillmar/updatehooks.h"

namespace quillmar::app {

// Self-update is not part of this build yet: no check runs and nothing is printed.
std::function<void()> updateNotice(std::string_view) {
  return [] {};
}

bool missingSigningKey() { return false; }

}  // namespace quillmar::app
