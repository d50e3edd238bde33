// The service side of the tunnel: WebSocket sessions at "/api/v1/tunnel" that take over the
// requests arriving at an endpoint's ingest URL, hand them to the client as "request" frames and
// give the sender the client's answer. Networking-free: the server's WebSocket glue
// (tunnelws.h) feeds it messages and gives it a TunnelPeer to talk back through.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/exchange.h"
#include "sandbox/store.h"
#include "wire/frame.h"

namespace quillmar::sandbox {

inline constexpr std::string_view kTunnelPath = "/api/v1/tunnel";
inline constexpr std::string_view kTunnelProtocol = "quillmar.tunnel.v1";

struct TunnelSettings {
  int pingSec = 20;            // suggested keep-alive interval sent in the welcome
  int deliverTimeoutSec = 30;  // how long a sender waits for the client's answer (then 504)
  int maxTunnels = 5;          // open sessions per account
  // A connection that has not said hello by then is closed.
  std::chrono::milliseconds helloTimeout{10000};
  // Nothing received for this long ends a connection; a ping goes out at half of it.
  std::chrono::milliseconds idleTimeout{60000};
  // Frames waiting to be written to one connection; a peer that lets more pile up is cut off.
  size_t maxQueueBytes = size_t{32} << 20;
};

// Why a sender got 502: its tunnel's connection ended, or was cut off because the client did
// not read what was sent to it.
inline constexpr std::string_view kTunnelClosed = "tunnel.closed";
inline constexpr std::string_view kTunnelSlowClient = "tunnel.slow_client";

// One upgraded connection, as the hub talks back to it. Calls may come from any thread; the
// glue queues them in order.
class TunnelPeer {
 public:
  virtual ~TunnelPeer() = default;
  virtual void send(std::string text) = 0;
  virtual void close(int code, std::string reason) = 0;
  // Ends the connection without a closing handshake once what was sent before has been written.
  virtual void drop() = 0;
  // Stops reading the connection, so pings go unanswered (test hook).
  virtual void silence() = 0;
};

class TunnelHub {
 public:
  TunnelHub(Store& store, TunnelSettings settings);
  ~TunnelHub();
  TunnelHub(const TunnelHub&) = delete;
  TunnelHub& operator=(const TunnelHub&) = delete;

  // The connection request: the account id when it may be upgraded, else the refusal to send
  // (401 with a reason for a missing or unknown bearer token, 400 without the subprotocol, or
  // what the "refuse" hook scripted).
  struct Admission {
    std::optional<HttpResponse> refusal;
    std::string accountID;
  };
  Admission admit(const HttpRequest& upgrade);

  class Session;
  // An upgraded connection begins, a message arrives, a ping arrives, the connection is gone.
  std::shared_ptr<Session> attach(const std::string& accountID, std::shared_ptr<TunnelPeer> peer);
  void message(const std::shared_ptr<Session>& session, std::string_view text);
  void pinged(const std::shared_ptr<Session>& session);
  // `reason` goes to the senders still waiting for an answer through this session (502).
  void detach(const std::shared_ptr<Session>& session, std::string_view reason = kTunnelClosed);

  const TunnelSettings& settings() const { return settings_; }

  // Hands an ingest request to a session serving its endpoint, or holds it for the new session
  // of a client told to move on; false when neither. `respond` then gets the client's answer,
  // 502 with the reason of its error frame, 504 after deliverTimeoutSec, or 502
  // "tunnel.closed" (or "tunnel.slow_client") when the session ends first.
  bool deliver(HttpRequest request, const Respond& respond);

  // "/_sandbox/tunnel": GET tells the serving sessions, the draining ones, all upgraded
  // connections and the pings received; POST {"action": ...} with "bye" {reason, hold},
  // "error" {reason}, "close" {code, reason}, "drop" (no closing handshake), "silence", or
  // "refuse" {status, body, count}
  // scripts the service's side. "bye" with "server.restart" is the restart notice: the
  // sessions drain and are closed once answered, unless "hold" makes them keep going like a
  // service that never closes them.
  HttpResponse hook(const HttpRequest& request);

 private:
  struct Pending {
    Respond respond;
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<Session> session;
  };
  struct Refusal {
    int status = 0;
    std::string body;
    int count = 0;
  };
  // A webhook waiting for its endpoint's client to open a new connection.
  struct Parked {
    wire::Frame frame;
    Respond respond;
    std::chrono::steady_clock::time_point deadline;
  };
  static constexpr size_t kMaxParked = 4096;  // per endpoint; beyond, the service answers itself
  struct HelloDue {
    std::chrono::steady_clock::time_point deadline;
    std::weak_ptr<Session> session;
  };
  void hello(const std::shared_ptr<Session>& session, std::string_view endpoint);
  void takeParked(const std::shared_ptr<Session>& session);  // hub lock held
  std::string nextDeliveryID();                              // hub lock held
  void answered(const std::string& deliveryID, const std::shared_ptr<Session>& session,
                HttpResponse answer);
  // Takes a delivery off its session's count (hub lock held); true when that was the last one
  // a draining session waited for.
  bool settled(Session& session);
  void drain(bool hold);
  void expireLoop(std::stop_token stop);
  // Wakes the expirer when `deadline` comes before the time it sleeps until (hub lock held).
  bool expireBy(std::chrono::steady_clock::time_point deadline);

  Store& store_;
  TunnelSettings settings_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<std::string, std::shared_ptr<Session>> serving_;  // by endpoint token
  std::map<std::string, int> open_;                               // sessions per account
  std::map<std::string, Pending> pending_;                        // by delivery id
  // When the expirer next looks at the pending deliveries.
  std::chrono::steady_clock::time_point nextExpiry_ = std::chrono::steady_clock::time_point::max();
  std::deque<HelloDue> awaitingHello_;  // in deadline order
  // Endpoints whose client was told to move on, until when their webhooks wait for it.
  std::map<std::string, std::chrono::steady_clock::time_point> reconnecting_;
  std::map<std::string, std::deque<Parked>> parked_;  // by endpoint token, in arrival order
  std::optional<Refusal> refusal_;
  int64_t pings_ = 0;
  int64_t connections_ = 0;  // upgraded and not yet gone
  int64_t draining_ = 0;
  const std::string deliveryTag_;
  int64_t nextID_ = 0;    // numbers the deliveries
  std::jthread expirer_;  // last: it uses everything above
};

}  // namespace quillmar::sandbox
