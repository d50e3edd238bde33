// The per-user configuration file: the service origin, the account token saved by login and
// the user's allowlist for the MCP local tools. Written atomically and owner-only, since it
// holds the token.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace quillmar::clientconfig {

struct Config {
  std::string Server;                 // "server": origin without trailing slash; always written
  std::string Token;                  // "token": written only when not empty
  std::vector<std::string> MCPAllow;  // "mcp_allow": host:port entries; only when not empty
};

constexpr auto jsonMembers(const Config*) {
  return json::members(json::field("server", &Config::Server),
                       json::field("token", &Config::Token, json::omitEmpty),
                       json::field("mcp_allow", &Config::MCPAllow, json::omitEmpty));
}

// The built-in service origin (the QUILLMAR_DEFAULT_SERVER build setting). It stands in for a
// missing file and for an empty "server".
extern const std::string_view DefaultServer;

// QUILLMAR_CONFIG when set and not empty, as it stands; else "quillmar/config.json" in the
// user's configuration directory ($XDG_CONFIG_HOME, or ~/.config). Failing that:
// "resolve config dir: ...".
base::Result<std::string> Path();

// Reads the file. A missing file gives the default origin and nothing else; other failures
// read "read <path>: ..." or "parse <path>: ...". An empty "server" becomes the default origin;
// the token and allowlist come back as stored.
base::Result<Config> Load();

// Replaces the whole file through base::AtomicFile (0600): the old file or the complete new one,
// never a part. The directory is created 0700 if missing; an existing one that others may use is
// made 0700 when it is the user's, and a warning on standard error says so when it is not.
// Failures: "create config dir: ...", "create temp config: ...", "write config: ...",
// "replace <path>: ...". The old file is left as it was.
base::Status Save(std::string_view server, std::string_view token,
                  const std::vector<std::string>& mcpAllow);

}  // namespace quillmar::clientconfig
