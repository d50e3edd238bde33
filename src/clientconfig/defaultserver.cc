// Only this file sees QUILLMAR_DEFAULT_SERVER, so changing the build setting recompiles it
// alone.
#include "clientconfig/config.h"

#ifndef QUILLMAR_DEFAULT_SERVER
#error "QUILLMAR_DEFAULT_SERVER must be defined by the build"
#endif

namespace quillmar::clientconfig {

const std::string_view DefaultServer = QUILLMAR_DEFAULT_SERVER;

}  // namespace quillmar::clientconfig
