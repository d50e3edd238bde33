// The sandbox's in-memory state: accounts and their API tokens, endpoints with their stored
// requests, and device-login grants. Every operation is safe to call from any I/O thread. The
// endpoint map has its own lock and each endpoint has another, so webhooks for different
// endpoints never wait for each other and API reads never block ingest for long.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillmar::sandbox {

using SystemTime = std::chrono::system_clock::time_point;

struct Pair {
  std::string name;
  std::string value;
};

// One request as received at an ingest URL.
struct StoredRequest {
  int64_t id = 0;  // assigned by the store, 1 for the first request of an endpoint
  SystemTime receivedAt;
  std::string method;
  std::string path;
  std::string queryRaw;
  std::string host;
  std::string httpVersion;
  std::string remoteIP;
  std::string contentType;
  std::vector<Pair> headers;
  std::vector<Pair> query;
  std::string body;      // at most the store's body cap
  int64_t bodySize = 0;  // the size the sender sent, also when the body was cut
  bool bodyTruncated = false;
  int responseStatus = 200;
  std::string responseSource;
};

struct Account {
  std::string id;
  std::string email;
  std::string displayName;
};

struct Endpoint {
  std::string token;
  std::string name;
  std::string accountID;
  SystemTime createdAt;
};

struct Limits {
  size_t maxBody = 1 << 20;    // bytes of a body kept per request
  size_t maxRequests = 10000;  // requests kept per endpoint, oldest dropped
  size_t maxEndpoints = 100;   // endpoints per account
  size_t maxExport = 10000;    // requests in one export, announced as its cap
  // Body bytes kept across all endpoints; beyond it the oldest bodies are dropped first.
  size_t maxStoreBytes = size_t{256} << 20;
};

// Request numbers first..last of an endpoint; empty when first > last.
struct IDRange {
  int64_t first = 1;
  int64_t last = 0;
};

// A newest-first slice of an endpoint's requests.
struct Page {
  std::vector<StoredRequest> items;
  int64_t nextBefore = 0;  // 0 when no older request is left
};

enum class Lookup { found, notFound, forbidden };

// Device-login grants move pending -> approved|denied; an approved grant is redeemed once.
enum class DeviceState { pending, approved, denied };

struct DeviceGrant {
  std::string deviceCode;
  std::string userCode;
  std::string formNonce;  // required by the confirmation form, so only the page can approve
  std::string clientVersion;
  std::string os;
  std::string host;
  std::chrono::steady_clock::time_point expiresAt;
  std::chrono::seconds interval{5};
  std::optional<std::chrono::steady_clock::time_point> lastPoll;
  DeviceState state = DeviceState::pending;
  std::string accountID;
};

struct IssuedToken {
  std::string token;
  std::string name;
  std::optional<SystemTime> expiresAt;
};

enum class PollOutcome { issued, pending, slowDown, denied, expired, notFound };

struct PollResult {
  PollOutcome outcome = PollOutcome::notFound;
  std::chrono::seconds interval{0};  // the new interval on slowDown
  IssuedToken token;                 // on issued
};

struct DeviceSettings {
  std::chrono::seconds lifetime{900};
  std::chrono::seconds interval{5};
  std::chrono::hours tokenLifetime{24 * 90};
};

// Called after each stored request, outside the endpoint's lock, with the endpoint token and
// the new request number: the hook for live streams and tunnels.
using IngestListener = std::function<void(const std::string& endpointToken, int64_t id)>;

class Store {
 public:
  explicit Store(Limits limits, DeviceSettings device = {});

  const Limits& limits() const { return limits_; }

  // Seeds an account that authenticates with `apiToken`; gives the account id.
  std::string addAccount(Account account, const std::string& apiToken);
  // The account whose API token matches, compared in constant time.
  std::optional<Account> authenticate(std::string_view apiToken) const;

  std::vector<Endpoint> endpoints(const std::string& accountID) const;
  // Empty when the account reached its endpoint limit.
  std::optional<Endpoint> createEndpoint(const std::string& accountID, std::string name);
  Lookup deleteEndpoint(const std::string& accountID, const std::string& token);

  // Stores `request` under the next number of the endpoint; empty for an unknown token.
  // The body must already respect the body cap (see capBody).
  std::optional<int64_t> ingest(const std::string& endpointToken, StoredRequest request);
  // Whether an endpoint with this token exists (for early refusal before reading a body).
  bool hasEndpoint(const std::string& endpointToken) const;

  // Requests older than `before` (all when before <= 0), newest first, at most `limit`.
  Lookup requests(const std::string& accountID, const std::string& token, int64_t before,
                  size_t limit, Page& page) const;
  Lookup request(const std::string& accountID, const std::string& token, int64_t id,
                 StoredRequest& out) const;
  // The requests received in [from, to) (an absent end is open), the newest `limit` of them
  // (all when 0). Requests are stored in the order they arrived, so the period is one range.
  Lookup periodRange(const std::string& accountID, const std::string& token,
                     std::optional<SystemTime> from, std::optional<SystemTime> to, size_t limit,
                     IDRange& out) const;

  // Set before serving starts; not synchronised with ingest.
  void setIngestListener(IngestListener listener);

  // Device login.
  DeviceGrant startDevice(std::string clientVersion, std::string os, std::string host);
  PollResult pollDevice(const std::string& deviceCode);
  std::optional<DeviceGrant> deviceByUserCode(const std::string& userCode) const;
  // Approves or denies a pending grant for `accountID`; `nonce`, when given, must match the
  // grant's form nonce. False when there is no such pending grant.
  bool decideDevice(const std::string& userCode, bool approve, const std::string& accountID,
                    const std::optional<std::string>& nonce);
  // Makes a grant expire now (test hook); false when unknown.
  bool expireDevice(const std::string& userCode);

 private:
  struct EndpointState {
    Endpoint info;
    mutable std::mutex mu;
    std::deque<StoredRequest> requests;  // ascending ids; front is the oldest kept
    int64_t lastID = 0;
    size_t bodiesFrom = 0;  // index of the oldest request that may still hold a body
  };
  struct TokenEntry {
    std::string digest;  // SHA-256 of the token: compared instead of the token itself
    std::string accountID;
    std::optional<SystemTime> expiresAt;
  };

  std::shared_ptr<EndpointState> find(const std::string& token) const;
  Lookup owned(const std::string& accountID, const std::string& token,
               std::shared_ptr<EndpointState>& out) const;
  IssuedToken issueToken(const std::string& accountID, const std::string& name);
  // Drops the oldest stored bodies until the total is within maxStoreBytes.
  void enforceBudget();
  // Drops the oldest body of all endpoints; false when none is left.
  bool dropOldestBody();

  Limits limits_;
  DeviceSettings device_;

  mutable std::shared_mutex endpointsMu_;
  std::unordered_map<std::string, std::shared_ptr<EndpointState>> endpoints_;
  std::vector<std::string> endpointOrder_;  // creation order, for listing

  std::atomic<size_t> storedBytes_{0};  // body bytes kept across endpoints
  std::mutex budgetMu_;                 // one trimmer at a time; taken before any endpoint's lock

  mutable std::mutex accountsMu_;
  std::map<std::string, Account> accounts_;
  std::vector<TokenEntry> tokens_;
  std::map<std::string, DeviceGrant> grants_;  // by device code

  IngestListener listener_;
};

// A random token of `bytes` random bytes written in lower-case hex.
std::string randomToken(size_t bytes);

}  // namespace quillmar::sandbox
