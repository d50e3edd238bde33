// Every time limit, size limit and retry constant of the client, each overridable through its
// QUILLMAR_* environment variable. The values are read once at start (init) and are read-only
// afterwards, so any thread may read them without locking. An invalid value is never reported:
// the default is used silently.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace quillmar::settings {

using base::Duration;
using namespace std::chrono_literals;

// One field per variable, named after it without the QUILLMAR_ prefix; the initialisers are the
// defaults. Duration fields accept the duration notation, strictly greater than zero; the int
// fields (MaxRedirects, BodyPreviewBytes, MCPLogEntries) a base-10 integer of zero or more; the
// other integer fields a base-10 integer strictly greater than zero.
struct Values {
  Duration RequestTimeout = 15s;         // QUILLMAR_REQUEST_TIMEOUT
  Duration DownloadTimeout = 300s;       // QUILLMAR_DOWNLOAD_TIMEOUT
  Duration TargetTimeout = 60s;          // QUILLMAR_TARGET_TIMEOUT
  Duration TunnelTimeoutMargin = 2s;     // QUILLMAR_TUNNEL_TIMEOUT_MARGIN
  Duration TunnelRestartJitter = 300ms;  // QUILLMAR_TUNNEL_RESTART_JITTER
  Duration TargetTLSTimeout = 10s;       // QUILLMAR_TARGET_TLS_TIMEOUT
  Duration TargetIdleTimeout = 90s;      // QUILLMAR_TARGET_IDLE_TIMEOUT
  Duration TargetDialTimeout = 3s;       // QUILLMAR_TARGET_DIAL_TIMEOUT
  Duration ServerDialTimeout = 5s;       // QUILLMAR_SERVER_DIAL_TIMEOUT
  Duration ServerTLSTimeout = 10s;       // QUILLMAR_SERVER_TLS_TIMEOUT
  Duration ServerIdleTimeout = 90s;      // QUILLMAR_SERVER_IDLE_TIMEOUT
  int64_t MaxRedirects = 5;              // QUILLMAR_MAX_REDIRECTS (0: follow none)
  Duration StreamIdle = 90s;             // QUILLMAR_STREAM_IDLE
  Duration StreamBackoff = 1s;           // QUILLMAR_STREAM_BACKOFF
  Duration StreamBackoffMax = 30s;       // QUILLMAR_STREAM_BACKOFF_MAX
  Duration StreamBackoffReset = 60s;     // QUILLMAR_STREAM_BACKOFF_RESET
  Duration TunnelPing = 20s;             // QUILLMAR_TUNNEL_PING
  Duration TunnelPingTimeout = 10s;      // QUILLMAR_TUNNEL_PING_TIMEOUT
  Duration UpdateCheckEvery = 24h;       // QUILLMAR_UPDATE_CHECK_EVERY
  Duration UpdateCheckTimeout = 3s;      // QUILLMAR_UPDATE_CHECK_TIMEOUT
  Duration UpdateNoticeWait = 500ms;     // QUILLMAR_UPDATE_NOTICE_WAIT
  Duration UpdateLockWait = 5s;          // QUILLMAR_UPDATE_LOCK_WAIT
  Duration UpdateLockStale = 30s;        // QUILLMAR_UPDATE_LOCK_STALE
  Duration MCPRemoteTimeout = 330s;      // QUILLMAR_MCP_REMOTE_TIMEOUT
  Duration MCPTunnelStartWait = 10s;     // QUILLMAR_MCP_TUNNEL_START_WAIT
  int64_t MaxJSONBytes = 32 << 20;       // QUILLMAR_MAX_JSON_BYTES
  int64_t MaxErrorBytes = 64 << 10;      // QUILLMAR_MAX_ERROR_BYTES
  int64_t MaxBinaryBytes = 100 << 20;    // QUILLMAR_MAX_BINARY_BYTES
  int64_t MaxSignatureBytes = 1024;      // QUILLMAR_MAX_SIGNATURE_BYTES
  int64_t MaxSumsBytes = 64 << 10;       // QUILLMAR_MAX_SUMS_BYTES
  int64_t MaxTokenBytes = 4096;          // QUILLMAR_MAX_TOKEN_BYTES
  int64_t BodyPreviewBytes = 4096;       // QUILLMAR_BODY_PREVIEW_BYTES (int kind)
  int64_t MaxReplayBytes = 10 << 20;     // QUILLMAR_MAX_REPLAY_BYTES
  int64_t MaxTargetBytes = 20 << 20;     // QUILLMAR_MAX_TARGET_BYTES
  int64_t MaxTunnelBytes = 64 << 20;     // QUILLMAR_MAX_TUNNEL_BYTES
  int64_t MCPLogEntries = 500;           // QUILLMAR_MCP_LOG_ENTRIES (int kind)
  int64_t MCPBodyBytes = 64 << 10;       // QUILLMAR_MCP_BODY_BYTES
  int64_t MCPMaxMessageBytes = 4 << 20;  // QUILLMAR_MCP_MAX_MESSAGE_BYTES
};

// Where variables come from: the value of a variable, or nothing when it is unset.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> processEnvironment(std::string_view name);

// The readers. An unset or empty variable, a value that does not parse and a value outside the
// accepted range all give `fallback`.
Duration durationEnv(std::string_view name, Duration fallback,
                     const Environment& env = processEnvironment);
int64_t intEnv(std::string_view name, int64_t fallback,
               const Environment& env = processEnvironment);
int64_t int64Env(std::string_view name, int64_t fallback,
                 const Environment& env = processEnvironment);

// Every setting read from `env`.
Values read(const Environment& env);

// One variable and its value in the notation the variable takes ("15s", "4096").
struct Variable {
  std::string_view name;
  std::string value;
};

// Every variable with its value in `values`, in a fixed order; Values{} gives the defaults.
std::vector<Variable> describe(const Values& values);

// Reads the process environment into the process-wide values. Call it first thing, before any
// other thread starts; later changes of the environment have no effect.
void init();

// The process-wide values: the defaults until init() runs.
const Values& get();

}  // namespace quillmar::settings
