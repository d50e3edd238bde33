/*
 * Keeps accounts, endpoints with their stored requests, and device logins in memory. Accounts,
 * token digests and grants share accountsMu_; the endpoint map has endpointsMu_, and each
 * endpoint's deque has its own mutex, taken second when both are held. A request goes from ingest
 * into its endpoint's deque, may push out older requests there, and may then cost the oldest
 * bodies of any endpoint when the shared byte total passes the budget. A device login goes from
 * startDevice through decideDevice to pollDevice, which turns an approved grant into a token that
 * authenticate can match.
 */
#include "sandbox/store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>

namespace quillmar::sandbox {

namespace {

using SteadyClock = std::chrono::steady_clock;

void fillRandom(unsigned char* out, size_t n) {
  // Tokens are credentials: without a working CSPRNG the sandbox must not start handing out
  // guessable ones.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) std::abort();
}

std::string sha256(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(digest), len);
}

// Letters that cannot be mistaken for each other or for digits when read off a screen.
constexpr std::string_view kUserCodeLetters = "BCDFGHJKLMNPQRSTVWXZ";

// Each random byte picks a letter by its remainder modulo 20: a byte of 45 gives 5, which is H.
// Codes can repeat, so startDevice checks for clashes.
std::string newUserCode() {
  unsigned char raw[8];
  fillRandom(raw, sizeof raw);
  std::string code;
  for (size_t i = 0; i < sizeof raw; ++i) {
    if (i == 4) code += '-';
    code += kUserCodeLetters[raw[i] % kUserCodeLetters.size()];
  }
  return code;
}

PollResult pollResult(PollOutcome outcome) {
  PollResult r;
  r.outcome = outcome;
  return r;
}

// The deadline itself counts as expired, which lets expireDevice end a grant by setting its
// deadline to the current time.
bool expired(const DeviceGrant& g, SteadyClock::time_point now) { return now >= g.expiresAt; }

}  // namespace

std::string randomToken(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  fillRandom(raw.data(), raw.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Store::Store(Limits limits, DeviceSettings device) : limits_(limits), device_(device) {}

std::string Store::addAccount(Account account, const std::string& apiToken) {
  std::lock_guard lock(accountsMu_);
  if (account.id.empty()) account.id = "acc_" + randomToken(6);
  // Copied before the move below, which leaves account.id unspecified. An id that is already known
  // replaces that account's record, while tokens added for it earlier keep working.
  std::string id = account.id;
  accounts_[id] = std::move(account);
  tokens_.push_back(TokenEntry{sha256(apiToken), id, std::nullopt});
  return id;
}

std::optional<Account> Store::authenticate(std::string_view apiToken) const {
  if (apiToken.empty()) return std::nullopt;
  std::string digest = sha256(apiToken);
  auto now = std::chrono::system_clock::now();
  std::lock_guard lock(accountsMu_);
  const TokenEntry* match = nullptr;
  // Every entry is compared, so the time taken does not tell which one (if any) matched.
  for (const TokenEntry& t : tokens_) {
    if (CRYPTO_memcmp(t.digest.data(), digest.data(), digest.size()) == 0) match = &t;
  }
  if (match == nullptr || (match->expiresAt && *match->expiresAt <= now)) return std::nullopt;
  auto it = accounts_.find(match->accountID);
  if (it == accounts_.end()) return std::nullopt;
  return it->second;
}

std::vector<Endpoint> Store::endpoints(const std::string& accountID) const {
  std::shared_lock lock(endpointsMu_);
  std::vector<Endpoint> out;
  // The map is unordered, so the listing follows endpointOrder_. Creation and deletion change both
  // under the exclusive lock; a token left in the list alone would make at() throw.
  for (const std::string& token : endpointOrder_) {
    const auto& ep = endpoints_.at(token);
    if (ep->info.accountID == accountID) out.push_back(ep->info);
  }
  return out;
}

std::optional<Endpoint> Store::createEndpoint(const std::string& accountID, std::string name) {
  auto state = std::make_shared<EndpointState>();
  state->info.name = std::move(name);
  state->info.accountID = accountID;
  state->info.createdAt = std::chrono::system_clock::now();
  // The count, the token choice and the insertion share one exclusive lock, so two simultaneous
  // calls cannot both take an account's last free place.
  std::unique_lock lock(endpointsMu_);
  size_t owned = std::count_if(endpoints_.begin(), endpoints_.end(), [&](const auto& kv) {
    return kv.second->info.accountID == accountID;
  });
  if (owned >= limits_.maxEndpoints) return std::nullopt;
  do {
    state->info.token = randomToken(8);
  } while (endpoints_.contains(state->info.token));
  endpoints_.emplace(state->info.token, state);
  endpointOrder_.push_back(state->info.token);
  return state->info;
}

Lookup Store::deleteEndpoint(const std::string& accountID, const std::string& token) {
  std::unique_lock lock(endpointsMu_);
  auto it = endpoints_.find(token);
  if (it == endpoints_.end()) return Lookup::notFound;
  if (it->second->info.accountID != accountID) return Lookup::forbidden;
  {
    std::lock_guard epLock(it->second->mu);
    for (const StoredRequest& r : it->second->requests) storedBytes_ -= r.body.size();
  }
  // The endpoint's lock is released by this point because erasing may destroy the state, mutex
  // included, if the map held the last pointer.
  endpoints_.erase(it);
  std::erase(endpointOrder_, token);
  return Lookup::found;
}

std::shared_ptr<Store::EndpointState> Store::find(const std::string& token) const {
  std::shared_lock lock(endpointsMu_);
  auto it = endpoints_.find(token);
  return it == endpoints_.end() ? nullptr : it->second;
}

bool Store::hasEndpoint(const std::string& endpointToken) const {
  return find(endpointToken) != nullptr;
}

std::optional<int64_t> Store::ingest(const std::string& endpointToken, StoredRequest request) {
  auto ep = find(endpointToken);
  if (!ep) return std::nullopt;
  int64_t id = 0;
  {
    // Numbering and appending under one lock keeps the ids in the deque consecutive, which the
    // reading methods rely on to turn an id into an index.
    std::lock_guard lock(ep->mu);
    id = ++ep->lastID;
    request.id = id;
    // The budget counts bytes kept, so none are kept beyond the body's own size.
    request.body.shrink_to_fit();
    storedBytes_ += request.body.size();
    ep->requests.push_back(std::move(request));
    while (ep->requests.size() > limits_.maxRequests) {
      storedBytes_ -= ep->requests.front().body.size();
      ep->requests.pop_front();
      // Removing the front shifts the indexes down by one, so bodiesFrom moves along to keep
      // pointing at the same request.
      if (ep->bodiesFrom > 0) --ep->bodiesFrom;
    }
  }
  // Runs after the endpoint's lock is released, since dropOldestBody locks each endpoint in turn,
  // this one too, and a std::mutex cannot be locked twice by one thread.
  if (storedBytes_.load() > limits_.maxStoreBytes) enforceBudget();
  // With concurrent ingests a higher id can reach the listener before a lower one, and the request
  // may already have lost its body or been dropped.
  if (listener_) listener_(endpointToken, id);
  return id;
}

void Store::enforceBudget() {
  std::lock_guard budget(budgetMu_);
  while (storedBytes_.load() > limits_.maxStoreBytes && dropOldestBody()) {
  }
}

bool Store::dropOldestBody() {
  std::shared_lock lock(endpointsMu_);
  std::shared_ptr<EndpointState> oldest;
  SystemTime oldestAt;
  for (const auto& [token, ep] : endpoints_) {
    std::lock_guard epLock(ep->mu);
    // Bodies are dropped from the front on, so the index only has to skip empty ones and later
    // scans need not start over.
    auto& reqs = ep->requests;
    while (ep->bodiesFrom < reqs.size() && reqs[ep->bodiesFrom].body.empty()) ++ep->bodiesFrom;
    if (ep->bodiesFrom == reqs.size()) continue;
    SystemTime at = reqs[ep->bodiesFrom].receivedAt;
    if (!oldest || at < oldestAt) {
      oldest = ep;
      oldestAt = at;
    }
  }
  if (!oldest) return false;
  std::lock_guard epLock(oldest->mu);
  // Still the endpoint's oldest body: no one else trims, and ingest only adds newer ones.
  if (oldest->bodiesFrom >= oldest->requests.size()) return true;
  StoredRequest& r = oldest->requests[oldest->bodiesFrom++];
  storedBytes_ -= r.body.size();
  // The request stays with what the sender sent (bodySize); only its bytes are gone.
  std::string().swap(r.body);
  r.bodyTruncated = r.bodySize > 0;
  return true;
}

Lookup Store::owned(const std::string& accountID, const std::string& token,
                    std::shared_ptr<EndpointState>& out) const {
  out = find(token);
  if (!out) return Lookup::notFound;
  // Read without the endpoint's lock, because createEndpoint fills in info before the endpoint
  // enters the map and nothing changes it afterwards.
  if (out->info.accountID != accountID) return Lookup::forbidden;
  return Lookup::found;
}

Lookup Store::requests(const std::string& accountID, const std::string& token, int64_t before,
                       size_t limit, Page& page) const {
  std::shared_ptr<EndpointState> ep;
  if (Lookup l = owned(accountID, token, ep); l != Lookup::found) return l;
  page = Page{};
  std::lock_guard lock(ep->mu);
  const auto& reqs = ep->requests;
  if (reqs.empty()) return Lookup::found;
  // Ids are consecutive in the deque, so the newest request older than `before` sits at a
  // computed index.
  int64_t first = reqs.front().id;
  int64_t newest = before > 0 ? std::min(before - 1, ep->lastID) : ep->lastID;
  // With ids 3 to 5 kept and a limit of 2, the first page holds 5 and 4 and sets nextBefore to 4;
  // asking again with `before` at 4 gives 3 and leaves nextBefore at 0.
  for (int64_t id = newest; id >= first && page.items.size() < limit; --id) {
    page.items.push_back(reqs[static_cast<size_t>(id - first)]);
  }
  if (!page.items.empty() && page.items.back().id > first) page.nextBefore = page.items.back().id;
  return Lookup::found;
}

Lookup Store::request(const std::string& accountID, const std::string& token, int64_t id,
                      StoredRequest& out) const {
  std::shared_ptr<EndpointState> ep;
  if (Lookup l = owned(accountID, token, ep); l != Lookup::found) return l;
  std::lock_guard lock(ep->mu);
  const auto& reqs = ep->requests;
  if (reqs.empty() || id < reqs.front().id || id > reqs.back().id) return Lookup::notFound;
  out = reqs[static_cast<size_t>(id - reqs.front().id)];
  return Lookup::found;
}

Lookup Store::periodRange(const std::string& accountID, const std::string& token,
                          std::optional<SystemTime> from, std::optional<SystemTime> to,
                          size_t limit, IDRange& out) const {
  std::shared_ptr<EndpointState> ep;
  if (Lookup l = owned(accountID, token, ep); l != Lookup::found) return l;
  out = IDRange{};
  std::lock_guard lock(ep->mu);
  const auto& reqs = ep->requests;
  auto begin = reqs.begin();
  auto end = reqs.end();
  // Both searches are binary and need receivedAt never to decrease along the deque. The second
  // starts where the first ended, so a `to` earlier than `from` gives an empty range, not an
  // inverted one.
  if (from)
    begin = std::partition_point(begin, end,
                                 [&](const StoredRequest& q) { return q.receivedAt < *from; });
  if (to)
    end = std::partition_point(begin, end,
                               [&](const StoredRequest& q) { return q.receivedAt < *to; });
  if (begin == end) return Lookup::found;
  // The newest are kept: ids 3 to 9 with a limit of 3 become 7 to 9.
  if (limit > 0 && static_cast<size_t>(end - begin) > limit)
    begin = end - static_cast<std::ptrdiff_t>(limit);
  out = IDRange{begin->id, std::prev(end)->id};
  return Lookup::found;
}

void Store::setIngestListener(IngestListener listener) { listener_ = std::move(listener); }

DeviceGrant Store::startDevice(std::string clientVersion, std::string os, std::string host) {
  DeviceGrant g;
  g.deviceCode = randomToken(24);
  g.formNonce = randomToken(16);
  g.clientVersion = std::move(clientVersion);
  g.os = std::move(os);
  g.host = std::move(host);
  g.interval = device_.interval;
  g.expiresAt = SteadyClock::now() + device_.lifetime;
  std::lock_guard lock(accountsMu_);
  auto now = SteadyClock::now();
  // Clears out grants whose client stopped polling, since pollDevice only erases the one it is
  // asked about.
  std::erase_if(grants_, [&](const auto& kv) { return expired(kv.second, now); });
  bool clash = false;
  // decideDevice and deviceByUserCode search by user code and stop at the first usable match, so
  // two kept grants must not share one.
  do {
    g.userCode = newUserCode();
    clash = std::any_of(grants_.begin(), grants_.end(),
                        [&](const auto& kv) { return kv.second.userCode == g.userCode; });
  } while (clash);
  grants_[g.deviceCode] = g;
  return g;
}

PollResult Store::pollDevice(const std::string& deviceCode) {
  auto now = SteadyClock::now();
  std::lock_guard lock(accountsMu_);
  auto it = grants_.find(deviceCode);
  if (it == grants_.end()) return pollResult(PollOutcome::notFound);
  DeviceGrant& g = it->second;
  // Checked before the state, so an approval that is not collected in time is lost.
  if (expired(g, now)) {
    grants_.erase(it);
    return pollResult(PollOutcome::expired);
  }
  switch (g.state) {
    case DeviceState::denied:
      grants_.erase(it);
      return pollResult(PollOutcome::denied);
    case DeviceState::approved: {
      PollResult r = pollResult(PollOutcome::issued);
      // The name and account are copied out before the erase, which destroys the grant that g
      // refers to. Once erased, a second poll with the same code finds nothing.
      std::string name = g.host.empty() ? "quillmar" : "quillmar on " + g.host;
      std::string account = g.accountID;
      grants_.erase(it);
      r.token = issueToken(account, name);
      return r;
    }
    case DeviceState::pending:
      break;
  }
  // A first poll is never too soon. Each poll restarts the wait, even an early one, and an early
  // one also lengthens it: 5 seconds become 10, then 15.
  bool tooSoon = g.lastPoll && now - *g.lastPoll < g.interval;
  g.lastPoll = now;
  if (tooSoon) {
    g.interval += std::chrono::seconds(5);
    PollResult r = pollResult(PollOutcome::slowDown);
    r.interval = g.interval;
    return r;
  }
  return pollResult(PollOutcome::pending);
}

// Must be called with accountsMu_ held, as pollDevice does, because it appends to tokens_ without
// locking. Only the digest is kept, so the token can be read from the returned value alone.
IssuedToken Store::issueToken(const std::string& accountID, const std::string& name) {
  IssuedToken t;
  t.token = randomToken(24);
  t.name = name;
  t.expiresAt = std::chrono::time_point_cast<std::chrono::seconds>(
      std::chrono::system_clock::now() + device_.tokenLifetime);
  tokens_.push_back(TokenEntry{sha256(t.token), accountID, t.expiresAt});
  return t;
}

std::optional<DeviceGrant> Store::deviceByUserCode(const std::string& userCode) const {
  auto now = SteadyClock::now();
  std::lock_guard lock(accountsMu_);
  for (const auto& [code, g] : grants_) {
    // Grants already approved or denied are returned too, until they expire or are collected; the
    // state tells them apart.
    if (g.userCode == userCode && !expired(g, now)) return g;
  }
  return std::nullopt;
}

bool Store::decideDevice(const std::string& userCode, bool approve, const std::string& accountID,
                         const std::optional<std::string>& nonce) {
  auto now = SteadyClock::now();
  std::lock_guard lock(accountsMu_);
  for (auto& [code, g] : grants_) {
    if (g.userCode != userCode || expired(g, now) || g.state != DeviceState::pending) continue;
    // Sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both. A
    // wrong nonce leaves the grant pending, so it can still be decided; with no nonce the check is
    // skipped.
    if (nonce && (nonce->size() != g.formNonce.size() ||
                  CRYPTO_memcmp(nonce->data(), g.formNonce.data(), nonce->size()) != 0)) {
      return false;
    }
    g.state = approve ? DeviceState::approved : DeviceState::denied;
    g.accountID = accountID;
    return true;
  }
  return false;
}

bool Store::expireDevice(const std::string& userCode) {
  std::lock_guard lock(accountsMu_);
  for (auto& [code, g] : grants_) {
    if (g.userCode == userCode) {
      g.expiresAt = SteadyClock::now();
      return true;
    }
  }
  return false;
}

}  // namespace quillmar::sandbox
