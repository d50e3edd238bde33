#include "net/url.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <vector>

#include "base/strings.h"

namespace quillmar::net {

namespace {

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hexDigit(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool unreserved(char c) {
  return alpha(c) || digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool subDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!digit(c)) return false;
  }
  return !s.empty();
}

// White space, control characters and DEL are never part of a URL.
bool printable(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// userinfo = *( unreserved / pct-encoded / sub-delims / ":" )
bool validUserinfo(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !hexDigit(s[i + 1]) || !hexDigit(s[i + 2])) return false;
      i += 2;
    } else if (!unreserved(c) && !subDelim(c) && c != ':') {
      return false;
    }
  }
  return true;
}

// A decimal octet without leading zeros.
bool canonicalOctet(std::string_view s) {
  if (!allDigits(s) || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v <= 255;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Whether a label reads as a number to an address parser (decimal, octal or 0x hex).
bool numericLabel(std::string_view label) {
  if (allDigits(label)) return true;
  if (label.size() < 2 || label[0] != '0' || (label[1] != 'x' && label[1] != 'X')) return false;
  for (char c : label.substr(2)) {
    if (!hexDigit(c)) return false;
  }
  return true;
}

// A registered name of unreserved characters, or an IPv4 address in dotted-quad form. A name
// whose last label is numeric would be read as an address by the resolver, so it must be
// exactly a canonical dotted quad.
bool validRegName(std::string_view host) {
  for (char c : host) {
    if (!unreserved(c)) return false;
  }
  std::vector<std::string_view> labels = split(host, '.');
  std::string_view last =
      labels.back().empty() && labels.size() > 1 ? labels[labels.size() - 2] : labels.back();
  if (!numericLabel(last)) return true;
  if (labels.size() != 4) return false;
  for (std::string_view l : labels) {
    if (!canonicalOctet(l)) return false;
  }
  return true;
}

// The text between "[" and "]": an IPv6 address, optionally with a zone as "%25" followed
// by unreserved characters (RFC 6874). Gives the host as stored, zone decoded. A zone names a
// network interface, whose name has at most 15 characters (IFNAMSIZ); libcurl refuses longer
// ones, so such a URL would not go where we read it as going.
std::optional<std::string> ipLiteral(std::string_view text) {
  constexpr size_t kMaxZone = 15;
  std::string_view address = text, zone;
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    address = text.substr(0, pct);
    if (text.substr(pct, 3) != "%25") return std::nullopt;
    zone = text.substr(pct + 3);
    if (zone.empty() || zone.size() > kMaxZone) return std::nullopt;
    for (char c : zone) {
      if (!unreserved(c)) return std::nullopt;
    }
  }
  in6_addr a;
  if (::inet_pton(AF_INET6, std::string(address).c_str(), &a) != 1) return std::nullopt;
  std::string host(address);
  if (!zone.empty()) host += "%" + std::string(zone);
  return host;
}

// authority = [ userinfo "@" ] host [ ":" port ]
bool parseAuthority(std::string_view authority, URL& u) {
  if (size_t at = authority.find('@'); at != std::string_view::npos) {
    u.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    if (!validUserinfo(u.userinfo)) return false;  // also refuses a second "@"
  }
  std::string_view portText;
  bool hasPort = false;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    std::optional<std::string> host = ipLiteral(authority.substr(1, close - 1));
    if (!host) return false;
    u.host = *host;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      hasPort = true;
      portText = after.substr(1);
    }
  } else {
    std::string_view host = authority;
    if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      hasPort = true;
      portText = authority.substr(colon + 1);
    }
    if (!host.empty() && !validRegName(host)) return false;
    u.host = host;
  }
  if (hasPort) {
    if (!allDigits(portText) || portText.size() > 5) return false;
    int port = 0;
    std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (port < 1 || port > 65535) return false;
    u.port = portText;
  }
  return true;
}

// How many characters at the start of `text` can form a scheme: a letter, then letters, digits,
// "+", "-" and ".".
size_t schemeLength(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && (alpha(text[n]) || (n > 0 && (digit(text[n]) || text[n] == '+' ||
                                                          text[n] == '-' || text[n] == '.')))) {
    ++n;
  }
  return n;
}

// Splits a URL reference. With `requireScheme` false a relative reference (no scheme) is
// accepted as well; its `scheme` stays empty.
std::optional<URL> parseReference(std::string_view text, bool requireScheme) {
  if (!printable(text)) return std::nullopt;
  URL u;
  size_t schemeEnd = schemeLength(text);
  if (schemeEnd > 0 && schemeEnd < text.size() && text[schemeEnd] == ':') {
    u.scheme = base::lowerASCII(text.substr(0, schemeEnd));
    text.remove_prefix(schemeEnd + 1);
  } else if (requireScheme) {
    return std::nullopt;
  }
  if (size_t hash = text.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  if (size_t q = text.find('?'); q != std::string_view::npos) {
    u.query = std::string(text.substr(q + 1));
    text = text.substr(0, q);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    size_t slash = text.find('/');
    u.hasAuthority = true;
    if (!parseAuthority(text.substr(0, slash), u)) return std::nullopt;
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  }
  u.path = text;
  return u;
}

// RFC 3986, section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      size_t cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t next = in.find('/', in.starts_with('/') ? 1 : 0);
      out += in.substr(0, next);
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

// RFC 3986, section 5.2.3.
std::string mergePaths(const URL& base, std::string_view ref) {
  if (base.hasAuthority && base.path.empty()) return "/" + std::string(ref);
  size_t slash = base.path.rfind('/');
  if (slash == std::string::npos) return std::string(ref);
  return base.path.substr(0, slash + 1) + std::string(ref);
}

}  // namespace

int URL::effectivePort() const {
  if (!port.empty()) return std::stoi(port);
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return 0;
}

std::string URL::hostText() const {
  if (host.find(':') == std::string::npos) return host;
  size_t zone = host.find('%');
  if (zone == std::string::npos) return "[" + host + "]";
  return "[" + host.substr(0, zone) + "%25" + host.substr(zone + 1) + "]";
}

std::string URL::String() const {
  std::string out = scheme + ":";
  if (hasAuthority) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += hostText();
    if (!port.empty()) out += ":" + port;
    out += path.empty() ? "/" : path;
  } else {
    out += path;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<URL> parseURL(std::string_view text) { return parseReference(text, true); }

std::string redactedURL(std::string_view url) {
  // The authority follows "scheme://" or a leading "//"; a text with neither is all authority
  // up to its path (host:port, user:pass@host:port).
  size_t start = 0;
  if (size_t scheme = schemeLength(url); scheme > 0 && url.substr(scheme).starts_with("://")) {
    start = scheme + 3;
  } else if (url.starts_with("//")) {
    start = 2;
  }
  size_t end = url.find_first_of("/?#", start);
  size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + "***" + std::string(url.substr(start + at));
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !hexDigit(text[i + 1]) || !hexDigit(text[i + 2]))
      return std::nullopt;
    out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

bool loopbackAddress(std::string_view ip) {
  std::string text(ip);
  in_addr v4;
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::optional<Origin> parseOrigin(std::string_view url) {
  std::optional<URL> u = parseURL(url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) return std::nullopt;
  return Origin{u->scheme, base::lowerASCII(u->host), u->effectivePort()};
}

std::string Origin::hostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

std::optional<std::string> resolveReference(std::string_view base, std::string_view ref) {
  std::optional<URL> b = parseURL(base);
  std::optional<URL> r = parseReference(ref, false);
  if (!b || !r) return std::nullopt;
  URL t;
  if (!r->scheme.empty()) {
    t = *r;
    t.path = removeDotSegments(r->path);
  } else {
    t.scheme = b->scheme;
    if (r->hasAuthority) {
      t.hasAuthority = true;
      t.userinfo = r->userinfo;
      t.host = r->host;
      t.port = r->port;
      t.path = removeDotSegments(r->path);
      t.query = r->query;
    } else {
      t.hasAuthority = b->hasAuthority;
      t.userinfo = b->userinfo;
      t.host = b->host;
      t.port = b->port;
      if (r->path.empty()) {
        t.path = b->path;
        t.query = r->query ? r->query : b->query;
      } else {
        t.path = removeDotSegments(r->path.starts_with('/') ? r->path : mergePaths(*b, r->path));
        t.query = r->query;
      }
    }
    t.fragment = r->fragment;
  }
  // Without an authority a path may not start with "//" (RFC 3986, section 3.3): written out,
  // "http:x/..//evil.example/" would name the host evil.example.
  if (!t.hasAuthority && t.path.starts_with("//")) return std::nullopt;
  return t.String();
}

std::string percentEncode(std::string_view text, PercentEncoding how) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        how.keep.find(ch) != std::string_view::npos) {
      out += ch;
    } else if (c == ' ' && how.spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string endpointToken(std::string_view text) {
  text = base::trimSpace(text);
  if (size_t at = text.find("/t/"); at != std::string_view::npos) text = text.substr(at + 3);
  text = text.substr(0, text.find('/'));
  return std::string(text.substr(0, text.find('?')));
}

}  // namespace quillmar::net
