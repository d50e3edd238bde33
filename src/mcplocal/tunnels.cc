#include "mcplocal/tunnels.h"

namespace quillmar::mcplocal {

namespace {

// The arguments of start_tunnel.
struct tunnelArgs {
  std::string Endpoint, Target, HostHeader, PathPrefix, StripPrefix;
  bool Insecure = false;
};

constexpr auto jsonMembers(const tunnelArgs*) {
  return json::members(json::field("endpoint", &tunnelArgs::Endpoint), json::field("target", &tunnelArgs::Target),
                       json::field("host_header", &tunnelArgs::HostHeader),
                       json::field("path_prefix", &tunnelArgs::PathPrefix),
                       json::field("strip_prefix", &tunnelArgs::StripPrefix),
                       json::field("insecure", &tunnelArgs::Insecure));
}

// The arguments of stop_tunnel, tunnel_status (none used) and tunnel_logs.
struct endpointArgs {
  std::string Endpoint;
};

constexpr auto jsonMembers(const endpointArgs*) { return json::members(json::field("endpoint", &endpointArgs::Endpoint)); }

struct noArgs {};

constexpr auto jsonMembers(const noArgs*) { return json::members(); }

struct logsArgs {
  std::string Endpoint;
  int64_t Limit = 0;
};

constexpr auto jsonMembers(const logsArgs*) {
  return json::members(json::field("endpoint", &logsArgs::Endpoint), json::field("limit", &logsArgs::Limit));
}

}  // namespace

base::Result<toolValue> tunnelManager::start(const base::Context&, const json::Raw& args) {
  return notAvailableYet<tunnelArgs>(args);
}
base::Result<toolValue> tunnelManager::stop(const base::Context&, const json::Raw& args) {
  return notAvailableYet<endpointArgs>(args);
}
base::Result<toolValue> tunnelManager::status(const base::Context&, const json::Raw& args) {
  return notAvailableYet<noArgs>(args);
}
base::Result<toolValue> tunnelManager::logs(const base::Context&, const json::Raw& args) {
  return notAvailableYet<logsArgs>(args);
}

void tunnelManager::stopAll() {}

}  // namespace quillmar::mcplocal
