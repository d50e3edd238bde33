#include "quillmar/origin.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <optional>

#include "base/output.h"
#include "base/printf.h"

namespace quillmar::app {

namespace {

struct Origin {
  std::string scheme;  // lower case
  std::string host;    // without brackets and port
};

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Characters a registered name or IPv4 literal may hold (unreserved, sub-delims, '%').
bool isHostChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isIPv6(std::string_view text) {
  in6_addr a;
  return ::inet_pton(AF_INET6, std::string(text).c_str(), &a) == 1;
}

// Splits "scheme://[userinfo@]host[:port][/...]" far enough to check an origin; nullopt when
// the text is not a URL with a host.
std::optional<Origin> parseOrigin(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Origin o;
  for (size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(text[i], i == 0)) return std::nullopt;
    o.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    port = after.empty() ? after : after.substr(1);
    std::string_view address = host.substr(0, host.find('%'));  // zone, as in fe80::1%25eth0
    if (!isIPv6(address)) return std::nullopt;
  } else {
    if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
    }
    for (char c : host) {
      if (!isHostChar(c)) return std::nullopt;
    }
  }
  if (host.empty() || !allDigits(port)) return std::nullopt;
  o.host = host;
  return o;
}

const char* envValue(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] != '\0' ? v : nullptr;
}

}  // namespace

bool isLocalHost(std::string_view host) {
  if (host == "localhost") return true;
  std::string text(host);
  in_addr v4;
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6;
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

base::Status checkServer(std::string_view origin) {
  std::optional<Origin> o = parseOrigin(origin);
  if (!o) return base::Error::New(base::formatf("некорректный адрес сервиса %q", origin));
  if (o->scheme == "https") return {};
  if (o->scheme == "http") {
    if (isLocalHost(o->host)) return {};
    return base::Error::New(
        base::formatf("адрес %q без https: токен ушёл бы открытым текстом", origin));
  }
  return base::Error::New(base::formatf("некорректный адрес сервиса %q: нужен https://…", origin));
}

base::Result<clientconfig::Config> loadConfig(std::string_view serverFlag) {
  base::Result<clientconfig::Config> cfg = clientconfig::Load();
  if (!cfg) return cfg;
  std::string origin = cfg->Server;
  if (!serverFlag.empty()) {
    origin = serverFlag;
  } else if (const char* env = envValue("QUILLMAR_SERVER")) {
    origin = env;
  }
  while (origin.ends_with('/')) origin.pop_back();
  cfg->Server = origin;
  if (base::Status err = checkServer(origin)) return base::fail(err);
  return cfg;
}

std::string serverFlagOf(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    for (std::string_view flag : {"--server", "-server"}) {
      if (a.starts_with(flag) && a.size() > flag.size() && a[flag.size()] == '=') {
        return std::string(a.substr(flag.size() + 1));
      }
      if (a == flag && i + 1 < args.size()) return args[i + 1];
    }
  }
  return "";
}

base::Status showConfig() {
  base::Result<std::string> path = clientconfig::Path();
  if (!path) return path.error();
  base::Result<clientconfig::Config> cfg = clientconfig::Load();
  if (!cfg) return cfg.error();
  std::string text = base::formatf("файл:   %s\nсервер: %s\nтокен:  %s\n", *path, cfg->Server,
                                   cfg->Token.empty() ? "не задан" : "задан");
  if (!cfg->MCPAllow.empty()) {
    text += "mcp_allow: ";
    for (size_t i = 0; i < cfg->MCPAllow.size(); ++i) {
      if (i > 0) text += ", ";
      text += cfg->MCPAllow[i];
    }
    text += "\n";
  }
  base::writeStdout(text);
  return {};
}

}  // namespace quillmar::app
