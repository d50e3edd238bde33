// The few URL operations the client core needs, on libcurl's own URL parser so that what we
// check is what libcurl connects to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmar::net {

// An absolute http or https URL with a host.
bool validURL(std::string_view url);
// Lower-case scheme, or empty when the URL does not parse.
std::string urlScheme(std::string_view url);
// Lower-case host without brackets, or empty.
std::string urlHost(std::string_view url);
// The port, the scheme's default when none is written; 0 when the URL does not parse.
int urlPort(std::string_view url);
// "host:port" with the default port filled in (IPv6 hosts in brackets).
std::string urlHostPort(std::string_view url);
// `ref` (absolute or relative, as in a Location header) resolved against `base`.
std::optional<std::string> resolveReference(std::string_view base, std::string_view ref);

}  // namespace quillmar::net
