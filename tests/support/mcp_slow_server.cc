// The MCP server of `quillmar mcp` with a credentials source that takes a second, so that a
// client can cancel a call while it runs (no tool of the real command takes time yet).
#include <unistd.h>

#include <thread>

#include "base/signals.h"
#include "mcplocal/mcplocal.h"
#include "settings/settings.h"

int main() {
  using namespace quillmar;
  settings::init();
  base::Context root = base::WithCancel(base::Context::Background());
  base::SignalCanceller signals(root);
  mcplocal::Options o;
  o.Version = "slow";
  o.Log = mcplocal::fdWriter(STDERR_FILENO);
  o.Credentials = [] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return base::Result<mcplocal::Credentials>(base::fail(mcplocal::ErrNoToken));
  };
  mcplocal::Serve(root, STDIN_FILENO, mcplocal::fdWriter(STDOUT_FILENO), std::move(o));
  return 0;
}
