/*
 * Decides which service origin a command uses and refuses one that would carry the token
 * unencrypted to another machine. loadConfig reads the configuration, lets the flag or the
 * environment replace its origin, trims it and passes it through checkServer, which relies on
 * isLocalHost for plain http. serverFlagOf works on raw arguments, without flag parsing, and
 * showConfig prints the stored state. Nothing is kept between calls, so each call sees the current
 * file and environment.
 */
#include "quillmar/origin.h"

#include <cstdlib>
#include <optional>

#include "base/output.h"
#include "base/printf.h"
#include "net/url.h"

namespace quillmar::app {

namespace {

// A variable that is set but empty counts as unset, so QUILLMAR_SERVER="" falls through to the
// file's origin.
const char* envValue(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] != '\0' ? v : nullptr;
}

}  // namespace

bool isLocalHost(std::string_view host) {
  return host == "localhost" || net::loopbackAddress(host);
}

base::Status checkServer(std::string_view origin) {
  // Messages below show the redacted address, so that a password inside it is not printed.
  std::optional<net::URL> o = net::parseURL(origin);
  if (!o || o->host.empty())
    return base::Error::New(
        base::formatf("некорректный адрес сервиса %q", net::redactedURL(origin)));
  if (o->scheme == "https") return {};
  if (o->scheme == "http") {
    if (isLocalHost(o->host)) return {};
    return base::Error::New(base::formatf("адрес %q без https: токен ушёл бы открытым текстом",
                                          net::redactedURL(origin)));
  }
  return base::Error::New(
      base::formatf("некорректный адрес сервиса %q: нужен https://…", net::redactedURL(origin)));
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
  // Trimming comes before the check, so an origin made only of slashes becomes empty and is
  // refused.
  cfg->Server = origin;
  if (base::Status err = checkServer(origin)) return base::fail(err);
  return cfg;
}

std::string serverFlagOf(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    for (std::string_view flag : {"--server", "-server"}) {
      // The character after the name must be "=", which keeps "--servers=x" from matching; the
      // size test keeps that index in range.
      if (a.starts_with(flag) && a.size() > flag.size() && a[flag.size()] == '=') {
        return std::string(a.substr(flag.size() + 1));
      }
      // The next argument is taken as it stands. A flag in last place has no value and is passed
      // over.
      if (a == flag && i + 1 < args.size()) return args[i + 1];
    }
  }
  return "";
}

base::Status showConfig() {
  base::Result<std::string> path = clientconfig::Path();
  if (!path) return path.error();
  // Load rather than loadConfig: the flag, the environment and checkServer play no part, so even
  // an origin that commands would refuse can be shown.
  base::Result<clientconfig::Config> cfg = clientconfig::Load();
  if (!cfg) return cfg.error();
  std::string text =
      base::formatf("файл:   %s\nсервер: %s\nтокен:  %s\n", *path, net::redactedURL(cfg->Server),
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
