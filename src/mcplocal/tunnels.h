// The tunnels the assistant starts with start_tunnel: one per endpoint, each running the tunnel
// run loop with the server's lifetime and a loopback-only target client.
#pragma once

#include "base/context.h"
#include "mcplocal/log.h"
#include "mcplocal/server.h"

namespace quillmar::mcplocal {

class tunnelManager {
 public:
  tunnelManager(base::Context root, const logger& log, const Options& o) : root_(std::move(root)), log_(log), o_(o) {}

  // The runners of start_tunnel, stop_tunnel, tunnel_status and tunnel_logs.
  base::Result<toolValue> start(const base::Context& ctx, const json::Raw& args);
  base::Result<toolValue> stop(const base::Context& ctx, const json::Raw& args);
  base::Result<toolValue> status(const base::Context& ctx, const json::Raw& args);
  base::Result<toolValue> logs(const base::Context& ctx, const json::Raw& args);

  // Stops every tunnel and waits for them; the server's last step.
  void stopAll();

 private:
  base::Context root_;
  const logger& log_;
  Options o_;
};

}  // namespace quillmar::mcplocal
