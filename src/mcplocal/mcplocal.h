// The local MCP server that `quillmar mcp` runs for an AI assistant: JSON-RPC 2.0, one message
// per line on an input descriptor, one response per line on the output. It offers the service's
// own tools and local tools for tunnels and replay, restricted to the local services on the
// allowlist (mcplocal/allow.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "mcplocal/allow.h"
#include "tunnelclient/forward.h"
#include "tunnelclient/options.h"

namespace quillmar::mcplocal {

// Where the service is and the token to use, read anew for every call that needs them.
struct Credentials {
  std::string Server;
  std::string Token;
};

// "mcplocal: no token": neither the environment nor the configuration holds a token.
extern const base::Error ErrNoToken;

// Takes one whole line (or log record) and writes it with one write; its error is the write's.
using LineWriter = std::function<base::Status(std::string_view line)>;

// Runs one tunnel until its context ends (tunnelclient::Run unless a test gives another).
using TunnelRunner = std::function<base::Error(const base::Context&, const tunnelclient::Output&,
                                               tunnelclient::Options)>;

using CredentialsFunc = std::function<base::Result<Credentials>()>;

struct Options {
  std::string Version{};          // serverInfo.version and the start record
  CredentialsFunc Credentials{};  // called for every call that needs it; absent: ErrNoToken
  LineWriter Log{};               // the key=value server log; absent: discarded
  int64_t LogSize = 0;            // delivery log entries (and tunnel_logs' maximum limit)
  int64_t BodyMax = 0;            // replay_request body bytes returned
  int64_t MaxMessage = 0;         // largest input line in bytes, line feed not counted
  base::Duration StartWait{};     // start_tunnel's wait for the first outcome
  Allowlist Allow{};
  TunnelRunner runTunnel{};
};

// A writer on a file descriptor: each line with one write(2) (retrying short writes and EINTR).
LineWriter fdWriter(int fd);

// Serves requests read from `in` until it ends or `ctx` is cancelled, then cancels the running
// tool calls, waits for them (each still answers unless the client cancelled it), stops the
// tunnels and returns. Responses go to `out`, one line each. Fails only when it cannot start.
base::Error Serve(const base::Context& ctx, int in, LineWriter out, Options o);

}  // namespace quillmar::mcplocal
