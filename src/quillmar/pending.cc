// Commands whose handlers are not built yet. Each placeholder goes away when its command's
// own file arrives.
#include "quillmar/commands.h"

namespace quillmar::app {

const base::Error errNotImplemented = base::Error::New("команда ещё не реализована");

base::Error exportCmd(const base::Context&, const Args&) { return errNotImplemented; }
base::Error mcpCmd(const base::Context&, const Args&) { return errNotImplemented; }
base::Error updateCmd(const base::Context&, const Args&) { return errNotImplemented; }

}  // namespace quillmar::app
