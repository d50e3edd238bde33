/*
 * Checks how settings are read from an environment and how they are described. Most tests turn a
 * map into an environment with envOf, hand it to read() and compare the resulting fields, so they
 * touch neither the process environment nor the process-wide values. The last test takes the other
 * way, through setenv, init() and get(), and what init() stores there stays in force for the rest
 * of the test process.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace quillmar::settings {
namespace {

// The map is moved into the lambda, so the returned Environment owns its variables and can outlive
// the argument. A name missing from the map gives nullopt (unset), which is a different case from
// a name mapped to "". std::less<> lets find() take the string_view without building a string.
Environment envOf(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SettingsTest, DurationAcceptsOnlyPositiveNotation) {
  // Apart from the refused rows, which end at the 15s default, the expected values can be worked
  // out by hand: "1.5h" is 90 minutes and "2h45m" is 2 * 60 + 45 = 165 minutes. "1ns" is the
  // smallest value above zero, and spaces on either side or before the unit are not trimmed.
  const std::vector<std::pair<std::optional<std::string>, Duration>> cases = {
      {std::nullopt, 15s}, {"", 15s},    {"500ms", 500ms}, {"1.5h", 90min}, {"2h45m", 165min},
      {"+3s", 3s},         {"15", 15s},  {"0", 15s},       {"0s", 15s},     {"-1s", 15s},
      {" 1s", 15s},        {"1s ", 15s}, {"1 s", 15s},     {"abc", 15s},    {"1ns", 1ns},
  };
  for (const auto& [value, want] : cases) {
    std::map<std::string, std::string, std::less<>> vars;
    // The nullopt row leaves the variable out of the map, so it covers "unset", while the "" row
    // covers "set but empty".
    if (value) vars["QUILLMAR_REQUEST_TIMEOUT"] = *value;
    EXPECT_EQ(read(envOf(vars)).RequestTimeout, want) << value.value_or("(unset)");
  }
}

TEST(SettingsTest, IntAcceptsZeroAndInt64OnlyPositive) {
  struct Case {
    std::string value;
    int64_t redirects;  // int kind, default 5
    int64_t jsonBytes;  // int64 kind, default 32 MiB
  };
  // "0" is where the two kinds part: 0 redirects are accepted, but the JSON limit stays at
  // 33554432. The last two rows sit on the edge of the range: INT64_MAX is taken as it is, and one
  // more falls back to the default instead of wrapping or being cut to the maximum.
  const std::vector<Case> cases = {
      {"", 5, 33554432},
      {"0", 0, 33554432},
      {"-1", 5, 33554432},
      {"-5", 5, 33554432},
      {"2.5", 5, 33554432},
      {"1048576", 1048576, 1048576},
      {"+7", 7, 7},
      {"+-7", 5, 33554432},
      {"07", 7, 7},
      {" 7", 5, 33554432},
      {"7 ", 5, 33554432},
      {"0x10", 5, 33554432},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"9223372036854775808", 5, 33554432},
  };
  for (const auto& c : cases) {
    // Both variables get the same text, so each row compares the two kinds on equal input.
    const Values v =
        read(envOf({{"QUILLMAR_MAX_REDIRECTS", c.value}, {"QUILLMAR_MAX_JSON_BYTES", c.value}}));
    EXPECT_EQ(v.MaxRedirects, c.redirects) << '"' << c.value << '"';
    EXPECT_EQ(v.MaxJSONBytes, c.jsonBytes) << '"' << c.value << '"';
  }
}

TEST(SettingsTest, ZeroIsAcceptedForExactlyTheIntKindSettings) {
  std::map<std::string, std::string, std::less<>> vars;
  // The first three names are of the int kind and must become 0. The other three must refuse it
  // and keep their defaults, for example 64 << 10 = 65536.
  for (const char* name :
       {"QUILLMAR_MAX_REDIRECTS", "QUILLMAR_BODY_PREVIEW_BYTES", "QUILLMAR_MCP_LOG_ENTRIES",
        "QUILLMAR_MAX_ERROR_BYTES", "QUILLMAR_MAX_TOKEN_BYTES", "QUILLMAR_MCP_BODY_BYTES"}) {
    vars[name] = "0";
  }
  const Values v = read(envOf(vars));
  EXPECT_EQ(v.MaxRedirects, 0);
  EXPECT_EQ(v.BodyPreviewBytes, 0);
  EXPECT_EQ(v.MCPLogEntries, 0);
  EXPECT_EQ(v.MaxErrorBytes, 65536);
  EXPECT_EQ(v.MaxTokenBytes, 4096);
  EXPECT_EQ(v.MCPBodyBytes, 65536);
}

TEST(SettingsTest, EachVariableSetsItsOwnSetting) {
  // Every variable here gets a value of its own, 1s to 23s for the durations and 101 to 112 for
  // the sizes, so two swapped names would show up as two wrong numbers.
  const Values v = read(envOf({
      {"QUILLMAR_DOWNLOAD_TIMEOUT", "1s"},       {"QUILLMAR_TARGET_TIMEOUT", "2s"},
      {"QUILLMAR_TUNNEL_TIMEOUT_MARGIN", "3s"},  {"QUILLMAR_TUNNEL_RESTART_JITTER", "4s"},
      {"QUILLMAR_TARGET_TLS_TIMEOUT", "5s"},     {"QUILLMAR_TARGET_IDLE_TIMEOUT", "6s"},
      {"QUILLMAR_TARGET_DIAL_TIMEOUT", "7s"},    {"QUILLMAR_SERVER_DIAL_TIMEOUT", "8s"},
      {"QUILLMAR_SERVER_TLS_TIMEOUT", "9s"},     {"QUILLMAR_SERVER_IDLE_TIMEOUT", "10s"},
      {"QUILLMAR_STREAM_IDLE", "11s"},           {"QUILLMAR_STREAM_BACKOFF", "12s"},
      {"QUILLMAR_STREAM_BACKOFF_MAX", "13s"},    {"QUILLMAR_STREAM_BACKOFF_RESET", "14s"},
      {"QUILLMAR_TUNNEL_PING", "15s"},           {"QUILLMAR_TUNNEL_PING_TIMEOUT", "16s"},
      {"QUILLMAR_UPDATE_CHECK_EVERY", "17s"},    {"QUILLMAR_UPDATE_CHECK_TIMEOUT", "18s"},
      {"QUILLMAR_UPDATE_NOTICE_WAIT", "19s"},    {"QUILLMAR_UPDATE_LOCK_WAIT", "20s"},
      {"QUILLMAR_UPDATE_LOCK_STALE", "21s"},     {"QUILLMAR_MCP_REMOTE_TIMEOUT", "22s"},
      {"QUILLMAR_MCP_TUNNEL_START_WAIT", "23s"}, {"QUILLMAR_MAX_ERROR_BYTES", "101"},
      {"QUILLMAR_MAX_BINARY_BYTES", "102"},      {"QUILLMAR_MAX_SIGNATURE_BYTES", "103"},
      {"QUILLMAR_MAX_SUMS_BYTES", "104"},        {"QUILLMAR_MAX_TOKEN_BYTES", "105"},
      {"QUILLMAR_BODY_PREVIEW_BYTES", "106"},    {"QUILLMAR_MAX_REPLAY_BYTES", "107"},
      {"QUILLMAR_MAX_TARGET_BYTES", "108"},      {"QUILLMAR_MAX_TUNNEL_BYTES", "109"},
      {"QUILLMAR_MCP_LOG_ENTRIES", "110"},       {"QUILLMAR_MCP_BODY_BYTES", "111"},
      {"QUILLMAR_MCP_MAX_MESSAGE_BYTES", "112"},
  }));
  // The order must match the variables above, because the loop expects index 0 to hold 1s, index 1
  // to hold 2s and so on. A new setting goes at the same place in both lists.
  const std::vector<Duration> durations = {
      v.DownloadTimeout,  v.TargetTimeout,      v.TunnelTimeoutMargin, v.TunnelRestartJitter,
      v.TargetTLSTimeout, v.TargetIdleTimeout,  v.TargetDialTimeout,   v.ServerDialTimeout,
      v.ServerTLSTimeout, v.ServerIdleTimeout,  v.StreamIdle,          v.StreamBackoff,
      v.StreamBackoffMax, v.StreamBackoffReset, v.TunnelPing,          v.TunnelPingTimeout,
      v.UpdateCheckEvery, v.UpdateCheckTimeout, v.UpdateNoticeWait,    v.UpdateLockWait,
      v.UpdateLockStale,  v.MCPRemoteTimeout,   v.MCPTunnelStartWait,
  };
  for (size_t i = 0; i < durations.size(); ++i)
    EXPECT_EQ(durations[i], std::chrono::seconds(i + 1)) << i;
  const std::vector<int64_t> sizes = {
      v.MaxErrorBytes,  v.MaxBinaryBytes,   v.MaxSignatureBytes, v.MaxSumsBytes,
      v.MaxTokenBytes,  v.BodyPreviewBytes, v.MaxReplayBytes,    v.MaxTargetBytes,
      v.MaxTunnelBytes, v.MCPLogEntries,    v.MCPBodyBytes,      v.MCPMaxMessageBytes,
  };
  for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(sizes[i], static_cast<int64_t>(101 + i)) << i;
  // These three variables were not set above, so they must still hold their defaults.
  EXPECT_EQ(v.RequestTimeout, 15s);
  EXPECT_EQ(v.MaxRedirects, 5);
  EXPECT_EQ(v.MaxJSONBytes, 33554432);
}

// The manual page lists the variables through describe(): each once, with the value it reads.
TEST(SettingsTest, DescribeGivesEachVariableOnceWithTheValueItReads) {
  const std::vector<Variable> defaults = describe(Values{});
  // One entry per field of Values: 24 durations and 14 integers. A new setting has to raise this
  // number. It is an ASSERT because front() below needs a list that is not empty.
  ASSERT_EQ(defaults.size(), 38u);
  EXPECT_EQ(defaults.front().name, "QUILLMAR_REQUEST_TIMEOUT");
  EXPECT_EQ(defaults.front().value, "15s");
  std::set<std::string_view> names;
  for (const Variable& d : defaults) {
    EXPECT_TRUE(names.insert(d.name).second) << d.name;
    // The default's own notation tells the kind: a text ending in "s" ("15s", "500ms") takes a
    // duration, anything else a plain integer. No default equals 7s or 7, so the change is
    // visible.
    const std::string given = d.value.ends_with('s') ? "7s" : "7";
    // With one variable set, the whole list is compared with the defaults by position, which
    // relies on the fixed order of describe(). It shows that the variable changes its own entry
    // and no other.
    const std::vector<Variable> after = describe(read(envOf({{std::string(d.name), given}})));
    for (size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].value, after[i].name == d.name ? given : defaults[i].value) << d.name;
    }
  }
}

TEST(SettingsTest, InitReadsTheProcessEnvironmentOnce) {
  ASSERT_EQ(setenv("QUILLMAR_TARGET_TIMEOUT", "750ms", 1), 0);
  // Set but empty counts like unset, so MaxTunnelBytes must come out as its default, 64 << 20 =
  // 67108864.
  ASSERT_EQ(setenv("QUILLMAR_MAX_TUNNEL_BYTES", "", 1), 0);
  init();
  // Changed after init(), so get() must still give the 750ms read before.
  ASSERT_EQ(setenv("QUILLMAR_TARGET_TIMEOUT", "9s", 1), 0);
  EXPECT_EQ(get().TargetTimeout, 750ms);
  EXPECT_EQ(get().MaxTunnelBytes, 67108864);
  unsetenv("QUILLMAR_TARGET_TIMEOUT");
  unsetenv("QUILLMAR_MAX_TUNNEL_BYTES");
}

}  // namespace
}  // namespace quillmar::settings
