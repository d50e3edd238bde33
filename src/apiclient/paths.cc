/*
 * Builds the per-endpoint paths, all of them on top of endpoint(), which escapes the token;
 * callers pass it raw, as a second escaping would turn "%" into "%25".
 */
#include "apiclient/paths.h"

#include <fmt/format.h>

namespace quillmar::apiclient::paths {

namespace {
bool keep(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}
}  // namespace

std::string escapeSegment(std::string_view token) {
  std::string out;
  // Unsigned so that a byte above 0x7F prints as two digits, 0xC3 as "%C3"; a "/" becomes "%2F"
  // and cannot split the segment.
  for (unsigned char c : token) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string endpoint(std::string_view token) {
  return fmt::format("{}/{}", Endpoints, escapeSegment(token));
}

std::string requests(std::string_view token, int64_t before, int64_t limit) {
  std::string query;
  if (before > 0) query = fmt::format("before={}", before);
  // With before 0 and limit 50 the query is still empty here, so no "&" precedes "limit=50".
  if (limit > 0) query += fmt::format("{}limit={}", query.empty() ? "" : "&", limit);
  return fmt::format("{}/requests?{}", endpoint(token), query);
}

std::string request(std::string_view token, int64_t id) {
  return fmt::format("{}/requests/{}", endpoint(token), id);
}

std::string stream(std::string_view token) { return endpoint(token) + "/stream"; }

std::string exportData(std::string_view token, std::string_view query) {
  // The query is inserted as it stands, so its values have to be encoded already.
  return fmt::format("{}/export?{}", endpoint(token), query);
}

}  // namespace quillmar::apiclient::paths
