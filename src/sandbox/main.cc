// quillmar-sandbox: the service's API in memory on the user's own machine.
#include <string>
#include <vector>

#include "base/context.h"
#include "base/output.h"
#include "base/signals.h"
#include "sandbox/options.h"
#include "sandbox/server.h"
#include "sandbox/service.h"
#include "sandbox/store.h"
#include "sandbox/stream.h"

namespace sandbox = quillmar::sandbox;
namespace base = quillmar::base;

int main(int argc, char** argv) {
  // First, before any thread exists, so that every thread inherits the blocked signals.
  base::Context root = base::WithCancel(base::Context::Background());
  base::SignalCanceller signals(root);

  auto options = sandbox::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    base::writeStderr("quillmar-sandbox: " + options.error().message() + "\n");
    bool usage = base::is(options.error(), sandbox::ErrUsage);
    if (usage) base::writeStderr(sandbox::usage());
    return usage ? 2 : 1;
  }
  if (options->help) {
    base::writeStdout(sandbox::usage());
    return 0;
  }

  auto server = sandbox::Server::Listen(options->server);
  if (!server) {
    base::writeStderr("quillmar-sandbox: " + server.error().message() + "\n");
    return 1;
  }
  std::string origin =
      options->origin.empty()
          ? sandbox::originFor(options->server.address, (*server)->port(), (*server)->tls())
          : options->origin;
  while (origin.ends_with('/')) origin.pop_back();

  sandbox::Store store(options->limits, options->device);
  bool generated = options->token.empty();
  std::string token = generated ? sandbox::randomToken(24) : options->token;
  std::string account =
      store.addAccount(sandbox::Account{"", "sandbox@localhost", "Sandbox"}, token);
  sandbox::TunnelHub tunnels(store, options->tunnel);
  sandbox::StreamHub streams(
      sandbox::StreamSettings{.keepAlive = std::chrono::seconds(options->streamKeepaliveSec)});
  store.setIngestListener(
      [&streams](const std::string& endpoint, int64_t id) { streams.announce(endpoint, id); });
  // Open streams would hold the server's shutdown until its grace time runs out.
  base::Registration endStreams = root.onDone([&streams] { streams.endAll(); });
  sandbox::Service service(
      store, sandbox::ServiceOptions{origin, options->pathIngestURLs, options->testHooks, account,
                                     &tunnels, options->releases, &streams,
                                     std::chrono::seconds(options->mcpWaitMaxSec)});

  base::writeStdout("quillmar-sandbox listening on " + origin + "\n");
  if (generated) {
    // The one place a token is shown: it is the user's own, just made, and not stored anywhere.
    base::writeStderr("API token of the sandbox account (shown once):\n");
    base::writeStdout(token + "\n");
  }
  (*server)->run(root, service);
  return 0;
}
