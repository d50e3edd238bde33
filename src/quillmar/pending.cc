// Commands whose handlers are not built yet. Each placeholder goes away when its command's
// own file arrives.
#include "quillmar/commands.h"

namespace quillmar::app {

const base::Error errNotImplemented = base::Error::New("команда ещё не реализована");

base::Error tailCmd(const base::Context&, const Args&) { return errNotImplemented; }
base::Error replayCmd(const base::Context&, const Args&) { return errNotImplemented; }

}  // namespace quillmar::app
