// The executable's entry: settings, a cancellable root context, one command, one exit code.
#include <signal.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/signals.h"
#include "quillmar/frame.h"
#include "settings/settings.h"

int main(int argc, char** argv) {
  using namespace quillmar;
  // A closed pipe on the other end of standard output is a write error, not a silent death.
  ::signal(SIGPIPE, SIG_IGN);
  settings::init();
  base::Context root = base::WithCancel(base::Context::Background());
  // Ctrl+C and termination requests cancel the command's context; long commands end cleanly.
  base::SignalCanceller signals(root);
  std::vector<std::string> args(argv + 1, argv + argc);
  return app::finish(app::run(root, args));
}
