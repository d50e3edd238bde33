/*
 * Turns two macros into the version and commit constants; a build that leaves either undefined
 * stops with #error.
 */
#include "quillmar/buildinfo.h"

#ifndef QUILLMAR_VERSION
#error "QUILLMAR_VERSION must be defined by the build"
#endif
#ifndef QUILLMAR_COMMIT
#error "QUILLMAR_COMMIT must be defined by the build"
#endif

namespace quillmar::app {

const std::string_view buildVersion = QUILLMAR_VERSION;
const std::string_view buildCommit = QUILLMAR_COMMIT;

}  // namespace quillmar::app
