// Every path of the service API the client calls, in one place. Paths are appended to the
// service origin; endpoint tokens go in as one escaped path segment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmar::apiclient::paths {

inline constexpr std::string_view Me = "/api/v1/auth/me";  // GET, Me
inline constexpr std::string_view DeviceCode =
    "/api/v1/auth/device/code";  // POST DeviceInfo, no token
inline constexpr std::string_view DeviceToken =
    "/api/v1/auth/device/token";  // POST DeviceTokenRequest, no token
inline constexpr std::string_view Endpoints =
    "/api/v1/endpoints";                                // GET EndpointList; POST {} -> Endpoint
inline constexpr std::string_view MCP = "/api/v1/mcp";  // POST JSON-RPC, stream client
inline constexpr std::string_view Latest = "/cli/latest.json";            // GET Release, no token
inline constexpr std::string_view CLIPolicy = "/api/v1/cli";              // GET Policy, no token
inline constexpr std::string_view Sums = "/cli/SHA256SUMS";               // download, no token
inline constexpr std::string_view SumsSignature = "/cli/SHA256SUMS.sig";  // download, no token
inline constexpr std::string_view ReleaseFiles = "/cli/";                 // + file name, download
inline constexpr std::string_view Tunnel = "/api/v1/tunnel";              // WebSocket

// An endpoint token as one path segment: letters, digits, "-", "_", ".", "~", "$", "&", "+",
// ":", "=" and "@" stay; every other byte becomes "%" and two upper-case hex digits.
std::string escapeSegment(std::string_view token);

// "/api/v1/endpoints/{token}" (DELETE).
std::string endpoint(std::string_view token);
// "/api/v1/endpoints/{token}/requests?" with "before" and "limit" when positive (GET Page).
std::string requests(std::string_view token, int64_t before, int64_t limit);
// "/api/v1/endpoints/{token}/requests/{id}" (GET Request).
std::string request(std::string_view token, int64_t id);
// "/api/v1/endpoints/{token}/stream" (GET event stream, stream client).
std::string stream(std::string_view token);
// "/api/v1/endpoints/{token}/export?" followed by `query` (GET, stream client).
std::string exportData(std::string_view token, std::string_view query);

}  // namespace quillmar::apiclient::paths
