// One tunnel session: one WebSocket connection from the connection request to its end. It
// connects, performs the handshake, keeps the connection alive with pings, reads frames and
// runs up to 32 deliveries at once, and reports how it ended. Retrying is the run loop's job.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "tunnelclient/conn.h"
#include "tunnelclient/forward.h"
#include "tunnelclient/options.h"
#include "wire/frame.h"

namespace quillmar::net {
class EventLoop;
}

namespace quillmar::tunnelclient {

// The service asked the client to move to a new connection: "tunnel: server restart".
extern const base::Error errServerRestart;
// A pong did not come in time, so the connection was dropped: "service stopped answering pings",
// reported as "read frame: ..." like every other end of the reading.
extern const base::Error errPingUnanswered;

// What a delivery does with the local target: forward starts the request for one request frame
// under the serving context and hands its answer frame to `answered` once it is there, from any
// thread (it never fails: failures are "error" frames); log writes the delivery's output line.
// The run loop binds both to its one target client, whose event loop the connections join
// (empty: each connection runs a loop of its own).
struct Deliverer {
  std::function<void(const base::Context& ctx, const Options& options, const wire::Frame& request,
                     Answered answered)>
      forward;
  std::function<void(const Output& out, base::Duration elapsed, const wire::Frame& request,
                     const wire::Frame& answer)>
      log;
  std::shared_ptr<net::EventLoop> loop;
};

// The serving task of a session that a restart notice moved aside: it keeps answering on the old
// connection until that connection or the run context ends, or until nothing has been in flight
// on it for the delivery time limit. Destroying it waits for that.
struct Drain {
  std::shared_ptr<std::atomic<bool>> finished;
  std::jthread task;
  std::jthread idleEnd;  // ends the connection once nothing has been in flight for a while
};

// How a session ended: connected once the welcome arrived (the run loop resets its back-off),
// err never empty. After a restart notice, drain holds the old connection's serving task.
struct SessionEnd {
  bool connected = false;
  base::Error err;
  Drain drain;
};

// Runs one session against wsBase (from toWS). A 401 or 403 answer to the connection request is
// a RejectedError with the body's reason (else "auth.invalid_token"); any other failure to
// connect is "connect: ...". Prints "туннель открыт: <endpoint> → <target>" once open and calls
// Events.Connected. When runCtx ends the connection is closed with 1000 "client shutdown";
// every other end decided here drops it at once.
SessionEnd connectAndServe(const base::Context& runCtx, const Output& out, std::string_view wsBase,
                           const Deliverer& target, const Options& options);

// The keep-alive task: every interval (the first one interval after the start) runs ping under
// a context limited to `limit`; the first failure calls onFailure and ends the task. Zero or
// negative interval and limit take QUILLMAR_TUNNEL_PING and QUILLMAR_TUNNEL_PING_TIMEOUT.
void keepAlive(const base::Context& ctx, base::Duration interval, base::Duration limit,
               const std::function<base::Error(const base::Context&)>& ping,
               const std::function<void()>& onFailure);

// The serving loop, the only reader of the connection: request frames become deliveries (at
// most 32 at once; the next frame is not read while all are busy), "bye" with "server.restart"
// fires onRestart and serving goes on, other "bye" and a service "error" without delivery_id end
// it with a RejectedError, everything else is ignored. On every way out the running deliveries
// are cancelled and waited for. Returns what ended the loop.
base::Error serve(const base::Context& ctx, const Output& out, conn& c, const Deliverer& target,
                  const std::function<void()>& onRestart, const Options& options);

// A read failure translated for ends the service announced with a close frame: 1008 with a
// reason is a RejectedError (Closed set), 1001 "server.restart" is errServerRestart; anything
// else comes back unchanged.
base::Error closedByServer(const base::Error& err);

// The "reason" member of a JSON error body (read up to QUILLMAR_MAX_ERROR_BYTES), or fallback
// when there is none.
std::string reasonFromBody(std::string_view body, std::string fallback);

}  // namespace quillmar::tunnelclient
