/*
 * Picks the proxy for a request from environment variables; an empty result means a direct
 * connection. The scheme selects the variable, loopback hosts bypass it, and then the NO_PROXY
 * list is tried entry by entry until one matches. An entry can be a wildcard, an address range, a
 * single address or a name, and addresses are compared as 16 bytes so that IPv4 and IPv6 share one
 * path. Nothing is cached between calls.
 */
#include "net/proxy.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "net/http.h"
#include "net/url.h"

namespace quillmar::net {

namespace {

// The upper-case name wins; a variable set to the empty string counts as unset, so the lookup
// moves on.
std::string env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower})
    if (const char* v = std::getenv(name); v && *v) return v;
  return {};
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 mapped), or false when `text` is not one.
bool parseIP(const std::string& text, unsigned char out[16]) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &v4, 4);
    return true;
  }
  return inet_pton(AF_INET6, text.c_str(), out) == 1;
}

bool isLoopback(const std::string& host) {
  if (host == "localhost") return true;
  unsigned char ip[16];
  if (!parseIP(host, ip)) return false;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const unsigned char v6loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return (std::memcmp(ip, mapped, 12) == 0 && ip[12] == 127) || std::memcmp(ip, v6loop, 16) == 0;
}

bool inCIDR(const std::string& host, std::string_view cidr) {
  auto slash = cidr.find('/');
  unsigned char ip[16], net[16];
  std::string netText(cidr.substr(0, slash));
  if (!parseIP(host, ip) || !parseIP(netText, net)) return false;
  int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
  if (netText.find(':') == std::string::npos)
    bits += 96;  // IPv4 ranges count within the mapped form
  if (bits < 0 || bits > 128) return false;
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((ip[i / 8] & mask) != (net[i / 8] & mask)) return false;
  }
  return true;
}

// One NO_PROXY entry against the request's host and port.
bool matchesEntry(std::string_view entry, const std::string& host, int port) {
  if (entry == "*") return true;
  if (entry.find('/') != std::string_view::npos) return inCIDR(host, entry);
  std::string name(entry);
  // "host:port" limits the entry to that port; a bare IPv6 address has colons of its own.
  if (auto colon = name.rfind(':'); colon != std::string::npos && name.find(':') == colon) {
    if (std::atoi(name.c_str() + colon + 1) != port) return false;
    name.resize(colon);
  }
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  unsigned char a[16], b[16];
  // An address entry is decided here by its bytes, so different spellings of one IPv6 address
  // match, and it never reaches the suffix rules.
  if (parseIP(name, a)) return parseIP(host, b) && std::memcmp(a, b, 16) == 0;
  // "*.example.com" becomes ".example.com", which covers api.example.com but not example.com; the
  // bare form covers both, and the dot added below keeps out notexample.com.
  if (name.starts_with("*.")) name.erase(0, 1);
  if (name.starts_with(".")) return host.ends_with(name);
  return host == name || host.ends_with("." + name);
}

bool excluded(const std::string& host, int port) {
  std::string list = base::lowerASCII(env("NO_PROXY", "no_proxy"));
  std::string_view rest = list;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view entry = trimSpace(rest.substr(0, comma));
    if (!entry.empty() && matchesEntry(entry, host, port)) return true;
    // The last entry has no comma; without this exit npos + 1 would wrap to 0, nothing would be
    // removed and the loop would not end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::string proxyFor(const Origin& origin) {
  std::string proxy = origin.scheme == "https" ? env("HTTPS_PROXY", "https_proxy")
                                               : env("HTTP_PROXY", "http_proxy");
  if (proxy.empty() || isLoopback(origin.host) || excluded(origin.host, origin.port)) return {};
  // A proxy written without a scheme is an http proxy.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

std::string proxyFor(std::string_view url) {
  auto origin = parseOrigin(url);
  return origin ? proxyFor(*origin) : std::string();
}

}  // namespace quillmar::net
