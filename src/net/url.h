// The few URL operations the client core needs, on libcurl's own URL parser so that what we
// check is what libcurl connects to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmar::net {

// The parts of an absolute URL that decide where a request goes.
struct Origin {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  int port = 0;        // the scheme's default when none is written

  bool operator==(const Origin&) const = default;
  // "host:port" (IPv6 hosts in brackets).
  std::string hostPort() const;
};

// The origin of an absolute http or https URL with a host; nothing for anything else.
std::optional<Origin> parseOrigin(std::string_view url);
inline bool validURL(std::string_view url) { return parseOrigin(url).has_value(); }

// `ref` (absolute or relative, as in a Location header) resolved against `base`.
std::optional<std::string> resolveReference(std::string_view base, std::string_view ref);

}  // namespace quillmar::net
