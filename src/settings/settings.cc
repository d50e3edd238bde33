/*
 * Fills a Values from environment variables and lists one back as text. Tables pair each variable
 * name with a member of Values, and read() and describe() both walk them, so a new row is enough
 * for a setting to be read and shown. Text that is unset, empty, malformed or out of range leaves
 * the fallback standing, with no error reported. init() stores the result for the process, and
 * get() hands out a reference to it.
 */
#include "settings/settings.h"

#include <charconv>
#include <cstdlib>

#include "base/duration.h"

namespace quillmar::settings {

namespace {

// Until init() runs, this holds what a default-constructed Values contains.
Values processValues;

// The member pointer lets one loop read or write a different field for each row, and T keeps a row
// from naming a field of another type.
template <class T>
struct Setting {
  std::string_view variable;
  T Values::*field;
};

// Row order is also the order in which describe() lists the variables.
constexpr Setting<Duration> kDurations[] = {
    {"QUILLMAR_REQUEST_TIMEOUT", &Values::RequestTimeout},
    {"QUILLMAR_DOWNLOAD_TIMEOUT", &Values::DownloadTimeout},
    {"QUILLMAR_TARGET_TIMEOUT", &Values::TargetTimeout},
    {"QUILLMAR_TUNNEL_TIMEOUT_MARGIN", &Values::TunnelTimeoutMargin},
    {"QUILLMAR_TUNNEL_RESTART_JITTER", &Values::TunnelRestartJitter},
    {"QUILLMAR_TARGET_TLS_TIMEOUT", &Values::TargetTLSTimeout},
    {"QUILLMAR_TARGET_IDLE_TIMEOUT", &Values::TargetIdleTimeout},
    {"QUILLMAR_TARGET_DIAL_TIMEOUT", &Values::TargetDialTimeout},
    {"QUILLMAR_SERVER_DIAL_TIMEOUT", &Values::ServerDialTimeout},
    {"QUILLMAR_SERVER_TLS_TIMEOUT", &Values::ServerTLSTimeout},
    {"QUILLMAR_SERVER_IDLE_TIMEOUT", &Values::ServerIdleTimeout},
    {"QUILLMAR_STREAM_IDLE", &Values::StreamIdle},
    {"QUILLMAR_STREAM_BACKOFF", &Values::StreamBackoff},
    {"QUILLMAR_STREAM_BACKOFF_MAX", &Values::StreamBackoffMax},
    {"QUILLMAR_STREAM_BACKOFF_RESET", &Values::StreamBackoffReset},
    {"QUILLMAR_TUNNEL_PING", &Values::TunnelPing},
    {"QUILLMAR_TUNNEL_PING_TIMEOUT", &Values::TunnelPingTimeout},
    {"QUILLMAR_UPDATE_CHECK_EVERY", &Values::UpdateCheckEvery},
    {"QUILLMAR_UPDATE_CHECK_TIMEOUT", &Values::UpdateCheckTimeout},
    {"QUILLMAR_UPDATE_NOTICE_WAIT", &Values::UpdateNoticeWait},
    {"QUILLMAR_UPDATE_LOCK_WAIT", &Values::UpdateLockWait},
    {"QUILLMAR_UPDATE_LOCK_STALE", &Values::UpdateLockStale},
    {"QUILLMAR_MCP_REMOTE_TIMEOUT", &Values::MCPRemoteTimeout},
    {"QUILLMAR_MCP_TUNNEL_START_WAIT", &Values::MCPTunnelStartWait},
};

// Read with intEnv, so zero is a valid setting for these. A limit that must be at least 1 belongs
// in the next table.
constexpr Setting<int64_t> kInts[] = {
    {"QUILLMAR_MAX_REDIRECTS", &Values::MaxRedirects},
    {"QUILLMAR_BODY_PREVIEW_BYTES", &Values::BodyPreviewBytes},
    {"QUILLMAR_MCP_LOG_ENTRIES", &Values::MCPLogEntries},
};

// Read with int64Env, which turns zero down and keeps the fallback.
constexpr Setting<int64_t> kInt64s[] = {
    {"QUILLMAR_MAX_JSON_BYTES", &Values::MaxJSONBytes},
    {"QUILLMAR_MAX_ERROR_BYTES", &Values::MaxErrorBytes},
    {"QUILLMAR_MAX_BINARY_BYTES", &Values::MaxBinaryBytes},
    {"QUILLMAR_MAX_SIGNATURE_BYTES", &Values::MaxSignatureBytes},
    {"QUILLMAR_MAX_SUMS_BYTES", &Values::MaxSumsBytes},
    {"QUILLMAR_MAX_TOKEN_BYTES", &Values::MaxTokenBytes},
    {"QUILLMAR_MAX_REPLAY_BYTES", &Values::MaxReplayBytes},
    {"QUILLMAR_MAX_TARGET_BYTES", &Values::MaxTargetBytes},
    {"QUILLMAR_MAX_TUNNEL_BYTES", &Values::MaxTunnelBytes},
    {"QUILLMAR_MCP_BODY_BYTES", &Values::MCPBodyBytes},
    {"QUILLMAR_MCP_MAX_MESSAGE_BYTES", &Values::MCPMaxMessageBytes},
};

// A base-10 64-bit integer with an optional sign and nothing around it.
std::optional<int64_t> parseInteger(std::string_view text) {
  // std::from_chars takes a minus sign but no plus, so the plus is removed by hand. The second
  // check is needed because "+-5" would otherwise be read as -5.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (text.empty() || text[0] == '-') return std::nullopt;
  }
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first character that does not fit, so "12k" yields 12 with the end
  // pointer short of the text's end. Empty text and values beyond 64 bits are reported through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The value when it is a whole number no smaller than `least`. Unset, empty, malformed and too
// small all give nullopt, so callers need a single fallback.
std::optional<int64_t> integerAtLeast(std::string_view name, int64_t least,
                                      const Environment& env) {
  const std::optional<std::string> text = env(name);
  if (!text || text->empty()) return std::nullopt;
  const std::optional<int64_t> value = parseInteger(*text);
  if (!value || *value < least) return std::nullopt;
  return value;
}

template <class T, size_t N>
void readAll(Values& values, const Setting<T> (&table)[N],
             T (*reader)(std::string_view, T, const Environment&), const Environment& env) {
  // The field's present value is passed as the fallback, so a row whose variable is unusable
  // writes back what was there.
  for (const Setting<T>& s : table) values.*s.field = reader(s.variable, values.*s.field, env);
}

std::string textOf(int64_t n) { return std::to_string(n); }

// The counterpart of readAll: the same tables, with `text` turning each field into its printed
// form.
template <class T, size_t N>
void describeAll(std::vector<Variable>& out, const Values& values, const Setting<T> (&table)[N],
                 std::string (*text)(T)) {
  for (const Setting<T>& s : table) out.push_back({s.variable, text(values.*s.field)});
}

}  // namespace

std::optional<std::string> processEnvironment(std::string_view name) {
  // A string_view need not end in a null byte, which getenv requires, hence the temporary string.
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

Duration durationEnv(std::string_view name, Duration fallback, const Environment& env) {
  const std::optional<std::string> text = env(name);
  if (!text || text->empty()) return fallback;
  const auto value = base::parseDuration(*text);
  // Zero and negative durations are refused too, so "0s" does not switch a timeout off but keeps
  // the fallback.
  if (!value || *value <= Duration::zero()) return fallback;
  return *value;
}

int64_t intEnv(std::string_view name, int64_t fallback, const Environment& env) {
  // "0" is accepted here, while "-1" gives the fallback.
  return integerAtLeast(name, 0, env).value_or(fallback);
}

int64_t int64Env(std::string_view name, int64_t fallback, const Environment& env) {
  // The least value is 1, so "0" gives the fallback.
  return integerAtLeast(name, 1, env).value_or(fallback);
}

// Starts from a fresh Values, so nothing from an earlier read survives once a variable is unset.
Values read(const Environment& env) {
  Values values;
  readAll(values, kDurations, &durationEnv, env);
  readAll(values, kInts, &intEnv, env);
  readAll(values, kInt64s, &int64Env, env);
  return values;
}

// Lists the values in effect, whether they came from a variable or a fallback: durations first,
// then the two integer tables.
std::vector<Variable> describe(const Values& values) {
  std::vector<Variable> out;
  describeAll(out, values, kDurations, &base::formatDuration);
  describeAll(out, values, kInts, &textOf);
  describeAll(out, values, kInt64s, &textOf);
  return out;
}

// Overwrites the stored values in place without a lock, so it has to run before threads that call
// get() are started. References obtained earlier see the new values.
void init() { processValues = read(processEnvironment); }

const Values& get() { return processValues; }

}  // namespace quillmar::settings
