// The one URL parser of the client: the service origin, the login's confirmation page, tunnel
// and replay targets, redirects and the MCP allowlist all read URLs here.
//
// It follows the generic syntax of RFC 3986 strictly where a lenient reader would guess: an
// empty authority has no host ("https:///device" names no machine), the user information ends
// at the only "@", and a host is a plain name, a dotted-quad IPv4 address or a bracketed IPv6
// address. It refuses what such a reader would have to guess about: backslashes and other
// characters outside the grammar in the authority, more than one "@", percent-encoded or
// non-ASCII host text, numeric hosts in anything but canonical dotted-quad form (127.1,
// 0x7f.0.0.1, 0177.0.0.1, 2130706433, which resolvers read as addresses), future IP literals,
// ports that are empty, not decimal or outside 1..65535, and white space or control characters
// anywhere. Paths, queries and fragments are taken as written (only white space and control
// characters are refused), since they come from senders and are passed on unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmar::net {

// An absolute URL split into its parts.
struct URL {
  std::string scheme;         // lower case
  bool hasAuthority = false;  // "//" followed the scheme (false for "mailto:x", "http:x")
  std::string userinfo;       // as written, without the "@"
  std::string host;           // as written; IPv6 without brackets, a zone after "%" (decoded)
  std::string port;           // decimal digits as written; empty when none was written
  std::string path;           // as written, percent-encoding kept
  std::optional<std::string> query;     // after "?", as written
  std::optional<std::string> fragment;  // after "#", as written

  // The written port, else 443 for https, 80 for http, 0 for other schemes.
  int effectivePort() const;
  // The host as it goes into a URL: IPv6 hosts in brackets, a zone as "%25".
  std::string hostText() const;
  // The normalised written form: the scheme in lower case, "/" for an empty path after an
  // authority.
  std::string String() const;
};

// `text` as an absolute URL (a scheme is required); nothing when it breaks the rules above.
std::optional<URL> parseURL(std::string_view text);

// `text` with every %XX replaced by its byte; nothing when a "%" is not followed by two hex
// digits.
std::optional<std::string> percentDecode(std::string_view text);

// How percentEncode writes the bytes that are not letters, digits or "-_.~".
struct PercentEncoding {
  std::string_view keep{};   // also written as they are
  bool spaceAsPlus = false;  // a space as "+" (form encoding) instead of %20
};

// `text` with every byte outside the unreserved set and `how.keep` written as %XX.
std::string percentEncode(std::string_view text, PercentEncoding how = {});

// `url` as a message, a log line or a tool result may show it: the user information in its
// authority (a proxy's or a server's password) replaced by "***", everything else as written.
// It works on the text, so that a URL the parser refuses, or one written without a scheme as
// proxies often are, is hidden the same way; text without an "@" in its authority comes back
// unchanged.
std::string redactedURL(std::string_view url);

// An IP address literal (no brackets, no zone) in 127.0.0.0/8, its IPv4-mapped IPv6 form, or
// ::1. Names are never resolved, so "localhost" is false here.
bool loopbackAddress(std::string_view ip);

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

// `ref` (absolute or relative, as in a Location header) resolved against `base` (RFC 3986,
// section 5.2); nothing when either breaks the rules above.
std::optional<std::string> resolveReference(std::string_view base, std::string_view ref);

// The endpoint token an assistant names in an `endpoint` argument, read the same way by the
// local MCP server and by the sandbox's remote tools: a bare token, or what follows "/t/" (the
// ingest path) up to the next "/" or "?". Text that is neither is passed on, for the service to
// answer that no such endpoint exists. (The command line is stricter: a URL the user types
// without "/t/" is refused there with a message of its own.)
std::string endpointToken(std::string_view text);

}  // namespace quillmar::net
