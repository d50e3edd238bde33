// Which service origin a command talks to, and the `config` command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clientconfig/config.h"

namespace quillmar::app {

// Loads the configuration and resolves the origin: a non-empty --server value, else a
// non-empty QUILLMAR_SERVER, else the file's "server", else the built-in origin; trailing
// slashes removed; then checkServer. The result's Server is the resolved origin.
base::Result<clientconfig::Config> loadConfig(std::string_view serverFlag);

// Refuses an origin that is not a URL with a host ("некорректный адрес сервиса %q"), plain
// http to anything but this machine ("адрес %q без https: токен ушёл бы открытым текстом")
// and any scheme but http and https ("некорректный адрес сервиса %q: нужен https://…").
base::Status checkServer(std::string_view origin);

// "localhost" (exactly), or an IP literal in 127.0.0.0/8, ::1 or ::ffff:127.0.0.0/104. Host
// names are never resolved.
bool isLocalHost(std::string_view host);

// The --server value in a command's raw arguments, ignoring where flag parsing would stop
// ("--server=X", "-server=X", "--server X", "-server X"); empty when there is none.
std::string serverFlagOf(const std::vector<std::string>& args);

// The `config` command: path, stored origin and whether a token is saved (never the token).
base::Status showConfig();

}  // namespace quillmar::app
