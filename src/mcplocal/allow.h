// The local services the user allowed the assistant to reach (the --allow values and the
// configuration's mcp_allow), and the two checks every target of start_tunnel and
// replay_request passes: it is on this machine (localTarget) and it is on the list (check).
//
// This is the user's safety boundary, so only what is plainly local passes: "localhost" in any
// case, and IP literals in 127.0.0.0/8, ::1 or ::ffff:127.0.0.0/104, read by the one strict URL
// parser of net/url.h (no 127.1, 0x7f.0.0.1, user-information tricks, zones or escapes). A
// target that passes is still only a name: whoever connects to it must use a loopback-only
// target client (targetnet's loopback mode), so that the name resolves to nothing else.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/strings.h"
#include "net/url.h"

namespace quillmar::mcplocal {

// "mcplocal: invalid allow entry"; every entry parse failure wraps it.
extern const base::Error ErrInvalidAllowEntry;

struct allowEntry {
  std::string host;  // canonicalHost form
  std::string port;  // decimal, 1..65535, no sign or leading zeros
  bool operator==(const allowEntry&) const = default;
  // host:port, an IPv6 host in brackets.
  std::string text() const;
};

class Allowlist {
 public:
  // The host:port texts joined by ", "; empty for an empty list.
  std::string String() const;
  bool Empty() const { return entries_.empty(); }
  // "http://" and the first entry's host:port; nothing for an empty list.
  std::optional<std::string> firstTarget() const;
  // Succeeds when the target's canonical host and port are on the list; otherwise the tool
  // error target.not_allowed, whose hint tells the assistant to ask the user.
  base::Status check(const net::URL& target) const;

 private:
  friend base::Result<Allowlist> ParseAllowlist(const std::vector<std::string>& entries);
  std::vector<allowEntry> entries_;
};

// Parses the entries in order, dropping duplicates; the first bad entry fails the whole list
// with "mcplocal: invalid allow entry: ...".
base::Result<Allowlist> ParseAllowlist(const std::vector<std::string>& entries);

// A target URL from the assistant, required to be http(s) with a host on this machine:
// tool error target.invalid or target.not_local otherwise.
base::Result<net::URL> localTarget(std::string_view text);

using base::trimSpace;

// "localhost" in any case, or an IP literal in 127.0.0.0/8 (IPv4-mapped too) or ::1; never a
// zone.
bool loopbackHost(std::string_view host);
// Decimal 1..65535 in canonical form (no sign, no leading zero).
bool validPort(std::string_view port);
// "localhost" for localhost, 127.0.0.1 and ::1 in any notation; other addresses in canonical
// text form; other names in lower case.
std::string canonicalHost(std::string_view host);

}  // namespace quillmar::mcplocal
