// The tunnels the assistant starts with start_tunnel: one per endpoint, each running the tunnel
// run loop with the server's lifetime and a loopback-only target client, and a ring of the most
// recent deliveries shared by all of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "mcplocal/log.h"
#include "mcplocal/server.h"

namespace quillmar::mcplocal {

// The limit tunnel_logs uses when none is given; its description names it whatever LogSize is.
constexpr int64_t kDefaultLogsLimit = 50;

// One remembered delivery; bodies are not kept.
struct logEntry {
  std::string time;  // when the delivery started
  std::string endpoint;
  std::string method;
  std::string path;  // with "?" and the query when there is one
  int status = 0;
  std::string error;   // reason code of a failed delivery
  std::string detail;  // its error text
  int64_t durationMs = 0;
};

constexpr auto jsonMembers(const logEntry*) {
  return json::members(
      json::field("time", &logEntry::time), json::field("endpoint", &logEntry::endpoint),
      json::field("method", &logEntry::method), json::field("path", &logEntry::path),
      json::field("status", &logEntry::status, json::omitEmpty),
      json::field("error", &logEntry::error, json::omitEmpty),
      json::field("detail", &logEntry::detail, json::omitEmpty),
      json::field("duration_ms", &logEntry::durationMs));
}

// The last `size` deliveries of all tunnels, with a lock of its own.
class deliveryRing {
 public:
  explicit deliveryRing(size_t size) : buf_(std::max<size_t>(size, 1)) {}
  void add(logEntry e);
  // Newest first, only the endpoint's when `token` is not empty, at most `limit`.
  std::vector<logEntry> list(std::string_view token, size_t limit) const;
  size_t size() const { return buf_.size(); }

 private:
  mutable std::mutex mu_;
  std::vector<logEntry> buf_;
  size_t next_ = 0;
  bool full_ = false;
};

// A one-place mailbox: put never waits and drops the value when the place is taken.
class firstOutcome {
 public:
  void put(base::Error outcome);
  // The value, or nothing when `ctx` ended or `until` passed first.
  std::optional<base::Error> take(const base::Context& ctx, base::Clock::time_point until);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<base::Error> value_;
};

// The arguments of start_tunnel, normalised: endpoint reduced to its token, target defaulted.
struct tunnelArgs {
  std::string Endpoint, Target, HostHeader, PathPrefix, StripPrefix;
  bool Insecure = false;
  bool operator==(const tunnelArgs&) const = default;
};

constexpr auto jsonMembers(const tunnelArgs*) {
  return json::members(json::field("endpoint", &tunnelArgs::Endpoint),
                       json::field("target", &tunnelArgs::Target),
                       json::field("host_header", &tunnelArgs::HostHeader),
                       json::field("path_prefix", &tunnelArgs::PathPrefix),
                       json::field("strip_prefix", &tunnelArgs::StripPrefix),
                       json::field("insecure", &tunnelArgs::Insecure));
}

class tunnelManager : public std::enable_shared_from_this<tunnelManager> {
 public:
  // `credentials` gives the credentials or their tool error (the server's resolveCredentials).
  tunnelManager(base::Context root, logger log, const Options& o, CredentialsFunc credentials)
      : root_(std::move(root)),
        log_(std::move(log)),
        o_(o),
        credentials_(std::move(credentials)),
        ring_(static_cast<size_t>(o.LogSize)) {}

  // The runners of start_tunnel, stop_tunnel, tunnel_status and tunnel_logs.
  base::Result<toolValue> start(const base::Context& ctx, const json::Raw& args);
  base::Result<toolValue> stop(const base::Context& ctx, const json::Raw& args);
  base::Result<toolValue> status(const base::Context& ctx, const json::Raw& args);
  base::Result<toolValue> logs(const base::Context& ctx, const json::Raw& args);

  // Stops every tunnel and waits for them; the server's last step.
  void stopAll();

 private:
  struct tunnel;
  using tunnelList = std::vector<std::shared_ptr<tunnel>>;

  std::shared_ptr<tunnel> launch(const tunnelArgs& args, const Credentials& creds);
  void runTask(const std::shared_ptr<tunnel>& t, const tunnelclient::Options& options);
  tunnelclient::Events events(const std::shared_ptr<tunnel>& t);
  std::string view(const tunnel& t, bool alreadyRunning = false) const;  // under mu_
  std::string lockedView(const tunnel& t);
  void forget(const std::shared_ptr<tunnel>& t);
  static void waitDone(const tunnelList& list);

  base::Context root_;
  logger log_;
  Options o_;
  CredentialsFunc credentials_;
  deliveryRing ring_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<tunnel>, std::less<>> tunnels_;
};

}  // namespace quillmar::mcplocal
