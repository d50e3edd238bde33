// The texts this build was stamped with. They come from the CMake cache variables
// QUILLMAR_VERSION and QUILLMAR_COMMIT and live in one small file, so that restamping a build
// recompiles only that file.
#pragma once

#include <string_view>

namespace quillmar::app {

// "dev" for a development build, else a dotted date stamp such as 2026.10.26.1157.
extern const std::string_view buildVersion;
// The source revision (40 lower-case hex digits), or empty.
extern const std::string_view buildCommit;

}  // namespace quillmar::app
