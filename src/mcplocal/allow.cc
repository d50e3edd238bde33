#include "mcplocal/allow.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "base/quote.h"
#include "base/strings.h"
#include "mcplocal/toolerror.h"

namespace quillmar::mcplocal {

const base::Error ErrInvalidAllowEntry = base::Error::New("mcplocal: invalid allow entry");

namespace {

bool isInteger(std::string_view s) {
  if (s.starts_with('+') || s.starts_with('-')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string portOf(const net::URL& u) {
  return u.port.empty() ? std::to_string(u.effectivePort()) : u.port;
}

base::Error entryError(std::string_view raw, std::string_view suffix = {}) {
  return base::Errorf("{}: {}{}", ErrInvalidAllowEntry, base::quote(net::redactedURL(raw)), suffix);
}

base::Result<allowEntry> parseAllowEntry(std::string_view raw) {
  std::string text(trimSpace(raw));
  if (text.empty()) return base::fail(base::Errorf("{}: empty", ErrInvalidAllowEntry));
  if (isInteger(text)) text = "localhost:" + text;
  std::string host, port;
  if (text.find("://") != std::string::npos) {
    std::optional<net::URL> u = net::parseURL(text);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
      return base::fail(entryError(raw));
    }
    host = u->host;
    port = portOf(*u);
  } else if (std::optional<net::URL> u = net::parseURL("http://" + text);
             u && u->userinfo.empty() && u->path.empty() && !u->query && !u->fragment) {
    // host:port read by the same parser as URLs, so both spellings follow the same rules.
    host = u->host;
    port = u->port;
  }
  if (!loopbackHost(host) || !validPort(port)) {
    return base::fail(entryError(raw, " (want a loopback host and port, e.g. localhost:3000)"));
  }
  return allowEntry{canonicalHost(host), port};
}

}  // namespace

std::string allowEntry::text() const {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

std::string Allowlist::String() const {
  std::string out;
  for (const allowEntry& e : entries_) {
    if (!out.empty()) out += ", ";
    out += e.text();
  }
  return out;
}

std::optional<std::string> Allowlist::firstTarget() const {
  if (entries_.empty()) return std::nullopt;
  return "http://" + entries_.front().text();
}

base::Status Allowlist::check(const net::URL& target) const {
  allowEntry wanted{canonicalHost(target.host), std::to_string(target.effectivePort())};
  if (std::find(entries_.begin(), entries_.end(), wanted) != entries_.end()) return {};
  std::string t = wanted.text();
  std::string detail =
      Empty() ? "no local targets are allowed" : "allowed local targets: " + String();
  std::string hint =
      "Local targets are approved by the user, not by the assistant. Do not retry with another "
      "port. "
      "If the user wants " +
      t + ", ask them to add \"--allow\", \"" + t +
      "\" to the args of "
      "'quillmar mcp' in the MCP client config (or \"" +
      t +
      "\" to \"mcp_allow\" in the quillmar CLI "
      "config file) and restart the MCP server.";
  return toolFailure("target.not_allowed", std::move(detail), std::move(hint));
}

base::Result<Allowlist> ParseAllowlist(const std::vector<std::string>& entries) {
  Allowlist list;
  for (const std::string& raw : entries) {
    base::Result<allowEntry> e = parseAllowEntry(raw);
    if (!e) return base::fail(e.error());
    if (std::find(list.entries_.begin(), list.entries_.end(), *e) == list.entries_.end()) {
      list.entries_.push_back(std::move(*e));
    }
  }
  return list;
}

base::Result<net::URL> localTarget(std::string_view text) {
  std::optional<net::URL> u = net::parseURL(trimSpace(text));
  if (!u || (u->scheme != "http" && u->scheme != "https") || !u->hasAuthority || u->host.empty()) {
    return base::fail(toolFailure("target.invalid"));
  }
  if (!loopbackHost(u->host)) return base::fail(toolFailure("target.not_local"));
  return *u;
}

bool loopbackHost(std::string_view host) {
  return base::lowerASCII(host) == "localhost" || net::loopbackAddress(host);
}

bool validPort(std::string_view port) {
  int n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  return ec == std::errc() && end == port.data() + port.size() && n >= 1 && n <= 65535 &&
         std::to_string(n) == port;
}

std::string canonicalHost(std::string_view host) {
  std::string text(host);
  unsigned char addr[sizeof(in6_addr)];
  char buf[INET6_ADDRSTRLEN];
  for (int family : {AF_INET, AF_INET6}) {
    if (::inet_pton(family, text.c_str(), addr) != 1) continue;
    std::string canonical = ::inet_ntop(family, addr, buf, sizeof buf);
    if (canonical == "127.0.0.1" || canonical == "::1" || canonical == "::ffff:127.0.0.1")
      return "localhost";
    return canonical;
  }
  return base::lowerASCII(host);
}

}  // namespace quillmar::mcplocal
