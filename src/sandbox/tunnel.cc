/*
 * Relays webhooks to connected clients: deliver sends a request as a frame to a serving session
 * and files its Respond in pending_, until the client's answer, a time-out in expireLoop or the
 * connection's end in detach takes it out and calls it. Whoever removes the entry under mu_ owns
 * the answer, so a sender is answered once. A connection passes admit, attach and a hello message
 * before it serves, and ends in detach. drain retires sessions while their deliveries finish, and
 * webhooks arriving meanwhile are parked for the endpoint's next session. Respond callbacks run
 * with mu_ released.
 */
#include "sandbox/tunnel.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/strings.h"
#include "json/json.h"
#include "sandbox/text.h"
#include "wire/frame.h"

namespace quillmar::sandbox {

namespace {

using Clock = std::chrono::steady_clock;

// Also the trigger in hook: a "bye" with exactly this reason drains the sessions, while one with
// another reason is merely sent.
constexpr std::string_view kRestartReason = "server.restart";
constexpr int kCloseGoingAway = 1001;

HttpResponse reasonAnswer(int status, std::string_view reason) {
  HttpResponse r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  std::string body;
  json::Writer w(body);
  w.object([&] { w.member("reason", reason); });
  r.body = std::move(body);
  return r;
}

// Headers that belong to one connection, not to the request or answer carried through the
// tunnel; the length is the server's to set.
bool hopByHop(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kHop = {
      "Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding",  "Upgrade",
      "TE",         "Trailer",    "Content-Length",   "Proxy-Authorization"};
  // Applied in both directions, to the sender's headers in deliver and to the client's in message.
  // Header names are case-insensitive, so "content-length" is caught too.
  return std::ranges::any_of(kHop,
                             [&](std::string_view h) { return base::equalFoldASCII(h, name); });
}

std::string frameText(const wire::Frame& f) { return wire::Encode(f); }

std::string errorFrame(std::string reason) {
  return frameText(wire::Frame{.Type = "error", .Reason = std::move(reason)});
}

// A missing member and one that is not a string both read as "", so a hook body without an action
// ends as an invalid action.
std::string textMember(const json::Value& v, std::string_view name) {
  const json::Value* m = v.find(name);
  const std::string* s = m ? m->asString() : nullptr;
  return s ? *s : "";
}

int64_t intMember(const json::Value& v, std::string_view name, int64_t fallback) {
  const json::Value* m = v.find(name);
  std::optional<int64_t> n = m ? m->asInt64() : std::nullopt;
  return n ? *n : fallback;
}

}  // namespace

// Starts neither open nor draining; hello opens it and detach clears both flags. A draining
// session stays open, because message must still accept the answers to what is in flight on it.
class TunnelHub::Session {
 public:
  Session(std::string account, std::shared_ptr<TunnelPeer> p)
      : accountID(std::move(account)), peer(std::move(p)) {}
  const std::string accountID;
  const std::shared_ptr<TunnelPeer> peer;
  // Guarded by the hub's lock.
  bool open = false;
  bool draining = false;  // told to move on: takes no new deliveries, closed once answered
  int inFlight = 0;       // deliveries sent and not yet answered or expired
  std::string endpoint;
};

TunnelHub::TunnelHub(Store& store, TunnelSettings settings)
    : store_(store),
      settings_(settings),
      deliveryTag_(randomToken(4)),
      expirer_([this](std::stop_token stop) { expireLoop(stop); }) {}

TunnelHub::~TunnelHub() {
  // The stop request also ends the wait in expireLoop, which is given the stop token, so the join
  // does not last until the next deadline.
  expirer_.request_stop();
  expirer_.join();
}

TunnelHub::Admission TunnelHub::admit(const HttpRequest& upgrade) {
  {
    std::lock_guard lock(mu_);
    // A scripted refusal comes before the token and protocol checks, so it uses up one of its
    // count even on a request that those would have turned down. At count 0 it stays stored but
    // has no effect.
    if (refusal_ && refusal_->count > 0) {
      --refusal_->count;
      HttpResponse r;
      r.status = refusal_->status;
      r.headers.push_back({"Content-Type", "application/json"});
      r.body = refusal_->body;
      return {r, ""};
    }
  }
  std::string_view auth = upgrade.header("Authorization");
  std::optional<Account> account;
  // 7 is the length of "Bearer ", and the size must exceed it, so a header with an empty token is
  // refused without asking the store.
  if (auth.size() > 7 && base::equalFoldASCII(auth.substr(0, 7), "Bearer "))
    account = store_.authenticate(auth.substr(7));
  if (!account) return {reasonAnswer(401, "auth.invalid_token"), ""};
  std::string_view offered = upgrade.header("Sec-WebSocket-Protocol");
  bool speaks = false;
  // Walks the comma-separated offers. For "a, b" the first comma is at 1, so the next piece starts
  // at 2 and loses its leading space; the last piece ends at size(), which puts the next start one
  // past it and stops the loop. An empty header yields one empty piece, which matches nothing.
  for (size_t at = 0; at <= offered.size();) {
    size_t comma = std::min(offered.find(',', at), offered.size());
    std::string_view one = offered.substr(at, comma - at);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
    speaks = speaks || one == kTunnelProtocol;
    at = comma + 1;
  }
  if (!speaks) return {reasonAnswer(400, "protocol.subprotocol_required"), ""};
  return {std::nullopt, account->id};
}

std::shared_ptr<TunnelHub::Session> TunnelHub::attach(const std::string& accountID,
                                                      std::shared_ptr<TunnelPeer> peer) {
  auto session = std::make_shared<Session>(accountID, std::move(peer));
  bool wakeExpirer = false;
  {
    std::lock_guard lock(mu_);
    ++connections_;
    Clock::time_point deadline = Clock::now() + settings_.helloTimeout;
    // The timeout is fixed and the clock is read under the lock, so appending keeps the queue in
    // deadline order, and expireLoop can stop at the first entry not yet due. The weak pointer
    // keeps a connection that is already gone from being held until its deadline.
    awaitingHello_.push_back(HelloDue{deadline, session});
    wakeExpirer = expireBy(deadline);
  }
  if (wakeExpirer) cv_.notify_all();
  return session;
}

void TunnelHub::message(const std::shared_ptr<Session>& session, std::string_view text) {
  base::Result<wire::Frame> f = wire::Decode(text);
  if (!f) return;  // nothing to answer a frame that cannot be read
  bool open;
  {
    std::lock_guard lock(mu_);
    open = session->open;
  }
  // Until its hello is accepted a connection may send nothing else: any other readable frame gets
  // an error and a close.
  if (!open) {
    if (f->Type != "hello") {
      session->peer->send(errorFrame("protocol.hello_expected"));
      session->peer->close(1000, "");
      return;
    }
    hello(session, f->Endpoint);
    return;
  }
  // From here on only answers to deliveries count, and those need an id. Other frame types on an
  // open session are ignored.
  if (f->DeliveryID.empty()) return;
  if (f->Type == "response") {
    HttpResponse r;
    r.status = static_cast<int>(f->Status);
    for (const wire::Pair& h : f->Headers) {
      if (!hopByHop(h.Name)) r.headers.push_back({h.Name, h.Value});
    }
    r.body = std::move(f->Body);
    answered(f->DeliveryID, session, std::move(r));
  } else if (f->Type == "error") {
    answered(f->DeliveryID, session,
             reasonAnswer(502, f->Reason.empty() ? "tunnel.delivery_failed" : f->Reason));
  }
}

void TunnelHub::hello(const std::shared_ptr<Session>& session, std::string_view endpoint) {
  Page page;
  // Only the outcome of the lookup matters here, whether the endpoint exists and belongs to this
  // account; the page it fills is not used.
  Lookup found = store_.requests(session->accountID, std::string(endpoint), 0, 0, page);
  std::string refusal;
  if (found == Lookup::notFound) refusal = "endpoint.not_found";
  if (found == Lookup::forbidden) refusal = "endpoint.forbidden";
  std::string welcome = frameText(wire::Frame{.Type = "welcome",
                                              .Features = {"drain"},
                                              .SessionID = randomToken(8),
                                              .PingSec = settings_.pingSec,
                                              .DeliverTimeoutSec = settings_.deliverTimeoutSec});
  if (refusal.empty()) {
    std::lock_guard lock(mu_);
    // Checked and counted under one lock, so two hellos at once cannot both take the last place.
    // With maxTunnels 5, an account with five open sessions is refused a sixth. Sessions may share
    // an endpoint, as serving_ is a multimap.
    if (open_[session->accountID] >= settings_.maxTunnels) {
      refusal = "tunnel.sessions.exhausted";
    } else {
      ++open_[session->accountID];
      session->open = true;
      session->endpoint = std::string(endpoint);
      serving_.emplace(session->endpoint, session);
      // Sent under the lock, before any delivery can find the session: the welcome comes first.
      session->peer->send(welcome);
      takeParked(session);
      return;
    }
  }
  session->peer->send(errorFrame(refusal));
  session->peer->close(1000, "");
}

// Webhooks that arrived while the endpoint's client moved to a new connection go to that
// connection, with the time they have left.
void TunnelHub::takeParked(const std::shared_ptr<Session>& session) {
  // The endpoint is served again, so the holding period ends. If this session later goes without a
  // restart notice, deliver turns webhooks away instead of parking them.
  reconnecting_.erase(session->endpoint);
  auto parked = parked_.find(session->endpoint);
  if (parked == parked_.end()) return;
  for (Parked& p : parked->second) {
    ++session->inFlight;
    // The deadline is kept, and the expirer needs no wake-up for it, since deliver already
    // reported it when the webhook was parked. Sending under the lock puts these frames ahead of
    // any delivery that finds the session afterwards.
    pending_[p.frame.DeliveryID] = Pending{std::move(p.respond), p.deadline, session};
    session->peer->send(frameText(p.frame));
  }
  parked_.erase(parked);
}

void TunnelHub::pinged(const std::shared_ptr<Session>&) {
  std::lock_guard lock(mu_);
  ++pings_;
}

void TunnelHub::detach(const std::shared_ptr<Session>& session, std::string_view reason) {
  std::vector<Respond> orphans;
  {
    std::lock_guard lock(mu_);
    --connections_;
    // drain has already removed such a session from serving_ and from the account's count, so
    // taking it off again here would count it twice. A connection that never got past hello
    // changes only connections_.
    if (session->draining) {
      --draining_;  // no longer counted nor serving since its notice
    } else if (session->open) {
      --open_[session->accountID];
      auto [first, last] = serving_.equal_range(session->endpoint);
      for (auto it = first; it != last; ++it) {
        if (it->second == session) {
          serving_.erase(it);
          break;
        }
      }
    }
    session->open = false;
    session->draining = false;
    // The senders are collected under the lock and answered after it, so a callback cannot hold up
    // the hub or deadlock by calling back into it.
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.session == session) {
        orphans.push_back(std::move(it->second.respond));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const Respond& r : orphans) r(reasonAnswer(502, reason));
}

// The restart notice: every serving session gets "bye" and stops taking deliveries and counting
// against the account's limit at once; it is closed as soon as nothing is in flight on it (here
// for the idle ones, else by the last answer or time-out). With `hold` the notice is only sent,
// as by a service that never closes what it told to go.
void TunnelHub::drain(bool hold) {
  std::string bye = frameText(wire::Frame{.Type = "bye", .Reason = std::string(kRestartReason)});
  std::lock_guard lock(mu_);
  for (const auto& [endpoint, session] : serving_) {
    // Sent under the lock, so that no close of the draining session can overtake it.
    session->peer->send(bye);
    // A held session stays in serving_ and keeps its place in the account's count, so it goes on
    // taking deliveries.
    if (hold) continue;
    session->draining = true;
    ++draining_;
    // This limits when a webhook may start waiting, not how long it waits. With 30 seconds, one
    // arriving 29 seconds after the notice is parked with its own deadline, 59 seconds after it.
    reconnecting_[session->endpoint] =
        Clock::now() + std::chrono::seconds(settings_.deliverTimeoutSec);
    // Frees the place at once, so that a client at its limit can open the replacement while this
    // session still finishes.
    --open_[session->accountID];
    if (session->inFlight == 0) session->peer->close(kCloseGoingAway, std::string(kRestartReason));
  }
  // Cleared after the loop, because removing entries inside it would invalidate the iteration.
  if (!hold) serving_.clear();
}

bool TunnelHub::settled(Session& session) {
  --session.inFlight;
  return session.draining && session.inFlight == 0;
}

bool TunnelHub::expireBy(Clock::time_point deadline) {
  // Deadlines only grow, so the expirer needs waking only when it sleeps past this one.
  bool wake = deadline < nextExpiry_;
  if (wake) nextExpiry_ = deadline;
  return wake;
}

bool TunnelHub::deliver(HttpRequest request, const Respond& respond) {
  // The path must start with "/t/". "/t/abc/x/y" gives the token "abc" and the path "/x/y", and
  // "/t/abc" gives the path "/". Only the token is decoded; the rest goes to the client as it was
  // written.
  std::string_view rest = std::string_view(request.path).substr(3);  // after "/t/"
  size_t slash = rest.find('/');
  std::optional<std::string> token = percentDecode(rest.substr(0, slash), false);
  if (!token) return false;
  std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));

  wire::Frame f{.Type = "request",
                .Method = std::move(request.method),
                .Path = std::move(path),
                .Query = std::move(request.query)};
  f.Headers.reserve(request.headers.size());
  for (Pair& h : request.headers) {
    if (!hopByHop(h.name)) f.Headers.push_back({std::move(h.name), std::move(h.value)});
  }
  f.Body = std::move(request.body);

  std::shared_ptr<Session> session;
  bool wakeExpirer = false;
  {
    std::lock_guard lock(mu_);
    Clock::time_point now = Clock::now();
    Clock::time_point deadline = now + std::chrono::seconds(settings_.deliverTimeoutSec);
    auto [first, last] = serving_.equal_range(*token);
    if (first == last) {
      // Told to move on, the endpoint's client is opening its new connection: the webhook
      // waits for it (within its delivery time) rather than missing the tunnel.
      auto moving = reconnecting_.find(*token);
      // A notice whose period has run out counts as none, so the webhook is turned away as for an
      // endpoint without a tunnel.
      if (moving == reconnecting_.end() || moving->second <= now) return false;
      std::deque<Parked>& parked = parked_[*token];
      if (parked.size() >= kMaxParked) return false;
      f.DeliveryID = nextDeliveryID();
      parked.push_back(Parked{std::move(f), respond, deadline});
      wakeExpirer = expireBy(deadline);
    } else {
      f.DeliveryID = nextDeliveryID();
      // The newest session takes new deliveries.
      session = std::prev(last)->second;
      // Counted and filed before the frame is sent: a quick answer finds its entry, and a drain
      // starting in between sees the delivery and leaves the connection open.
      ++session->inFlight;
      pending_[f.DeliveryID] = Pending{respond, deadline, session};
      wakeExpirer = expireBy(deadline);
    }
  }
  if (wakeExpirer) cv_.notify_all();
  // Only the parked branch moves the frame away, and it leaves session null, so f is still whole
  // here.
  if (session) session->peer->send(frameText(f));
  return true;
}

std::string TunnelHub::nextDeliveryID() {
  // Only the session it went to can answer a delivery, so its id need not be unguessable: a
  // count (what the client's lines show first) and this run's tag.
  return fmt::format("{:08x}{}", ++nextID_, deliveryTag_);
}

void TunnelHub::answered(const std::string& deliveryID, const std::shared_ptr<Session>& session,
                         HttpResponse answer) {
  Respond respond;
  bool drained = false;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(deliveryID);
    // The session is compared too, so a client cannot answer a delivery that went to another
    // connection by naming its id.
    if (it == pending_.end() || it->second.session != session) return;  // late or not its own
    respond = std::move(it->second.respond);
    pending_.erase(it);
    drained = settled(*session);
  }
  respond(std::move(answer));
  // Closed only after the sender has its answer, when this was the last delivery the draining
  // session waited for.
  if (drained) session->peer->close(kCloseGoingAway, std::string(kRestartReason));
}

void TunnelHub::expireLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    Clock::time_point now = Clock::now();
    // With nothing due, the loop still looks again after an hour; an earlier deadline shortens the
    // sleep through expireBy.
    Clock::time_point next = now + std::chrono::hours(1);
    std::vector<Respond> expired;
    std::vector<std::shared_ptr<TunnelPeer>> drained, mute;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.deadline <= now) {
        expired.push_back(std::move(it->second.respond));
        if (settled(*it->second.session)) drained.push_back(it->second.session->peer);
        it = pending_.erase(it);
      } else {
        next = std::min(next, it->second.deadline);
        ++it;
      }
    }
    for (auto parked = parked_.begin(); parked != parked_.end();) {
      std::deque<Parked>& queue = parked->second;
      // Looking at the front is enough, as deadlines within a queue follow arrival order. An
      // emptied queue is erased so that no endpoint keeps an idle entry.
      while (!queue.empty() && queue.front().deadline <= now) {
        expired.push_back(std::move(queue.front().respond));
        queue.pop_front();
      }
      if (!queue.empty()) next = std::min(next, queue.front().deadline);
      parked = queue.empty() ? parked_.erase(parked) : std::next(parked);
    }
    while (!awaitingHello_.empty() && awaitingHello_.front().deadline <= now) {
      std::shared_ptr<Session> session = awaitingHello_.front().session.lock();
      awaitingHello_.pop_front();
      if (session && !session->open) mute.push_back(session->peer);
    }
    if (!awaitingHello_.empty()) next = std::min(next, awaitingHello_.front().deadline);
    // drained need not be tested, since a session gets there only along with an expired delivery.
    if (!expired.empty() || !mute.empty()) {
      lock.unlock();
      for (const Respond& r : expired) r(reasonAnswer(504, "tunnel.timeout"));
      for (const auto& p : drained) p->close(kCloseGoingAway, std::string(kRestartReason));
      for (const auto& p : mute) {
        // Dropped rather than closed: a peer that says nothing may not answer a close either.
        p->send(errorFrame("protocol.hello_expected"));
        p->drop();
      }
      lock.lock();
      // The hub may have changed while the lock was released, so everything is scanned again
      // before sleeping; the next computed above could be stale.
      continue;
    }
    nextExpiry_ = next;
    cv_.wait_until(lock, stop, next, [&] { return nextExpiry_ < next; });
  }
}

HttpResponse TunnelHub::hook(const HttpRequest& request) {
  if (request.method == "GET") {
    std::lock_guard lock(mu_);
    HttpResponse r;
    r.headers.push_back({"Content-Type", "application/json"});
    json::Writer w(r.body);
    w.object([&] {
      // Counts only sessions that take new deliveries. The connections figure also covers draining
      // ones and those still to say hello.
      w.member("sessions", static_cast<int64_t>(serving_.size()));
      w.member("draining", draining_);
      w.member("connections", connections_);
      w.member("pings", pings_);
    });
    return r;
  }
  if (request.method != "POST") return reasonAnswer(405, "request.method_not_allowed");
  base::Result<json::Value> body = json::parse(request.body);
  if (!body || !body->asObject()) return reasonAnswer(400, "request.invalid_json");
  std::string action = textMember(*body, "action");
  std::string reason = textMember(*body, "reason");
  std::vector<std::shared_ptr<TunnelPeer>> peers;
  {
    std::lock_guard lock(mu_);
    if (action == "refuse") {
      int status = static_cast<int>(intMember(*body, "status", 500));
      if (status < 200 || status > 599) return reasonAnswer(400, "request.invalid_status");
      // Replaces any earlier script. Count defaults to 1, and posting 0 switches the refusals off.
      refusal_ = Refusal{status, textMember(*body, "body"),
                         static_cast<int>(intMember(*body, "count", 1))};
    }
    // Copied so that the frames go out without the lock, which drain must take for itself.
    // Draining sessions and those that have not said hello are not in serving_ and get none of the
    // actions below.
    for (const auto& [endpoint, session] : serving_) peers.push_back(session->peer);
  }
  if (action == "refuse") {
    // nothing more: the next connection requests are answered with it
  } else if (action == "bye" && reason == kRestartReason) {
    // A hold that is missing or not a boolean counts as false, so the sessions really drain.
    const json::Value* hold = body->find("hold");
    drain(hold && hold->asBool().value_or(false));
  } else if (action == "bye") {
    for (auto& p : peers) p->send(frameText(wire::Frame{.Type = "bye", .Reason = reason}));
  } else if (action == "error") {
    for (auto& p : peers) p->send(errorFrame(reason));
  } else if (action == "close") {
    int code = static_cast<int>(intMember(*body, "code", 1000));
    if (code < 1000 || code > 4999) return reasonAnswer(400, "request.invalid_code");
    for (auto& p : peers) p->close(code, reason);
  } else if (action == "drop") {
    for (auto& p : peers) p->drop();
  } else if (action == "silence") {
    for (auto& p : peers) p->silence();
  } else {
    return reasonAnswer(400, "request.invalid_action");
  }
  HttpResponse r;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = R"({"ok":true})";
  return r;
}

}  // namespace quillmar::sandbox
