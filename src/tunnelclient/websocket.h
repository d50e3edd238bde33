// The WebSocket client of the tunnel: connects through the environment's proxy rules, TLS with
// host-name verification, then the upgrade. Every operation is bounded by a Context; when the
// Context ends the socket is closed, so a blocked read or write returns at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quillmar::net {
class EventLoop;
}

namespace quillmar::tunnelclient {

// The service answered the upgrade request with something other than 101. Status and (bounded)
// body are kept: the session turns 401 and 403 into a rejection with the body's reason.
struct UpgradeRefused {
  int Status = 0;
  std::string Body;
};

// A read ended because the peer sent a close frame.
struct CloseReceived {
  int Code = 0;
  std::string Reason;
};

struct DialOptions {
  std::string URL;  // ws:// or wss:// address with path
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Subprotocol;  // offered; empty offers none
  base::Duration DialTimeout = std::chrono::seconds(5);
  base::Duration TLSTimeout = std::chrono::seconds(10);
  size_t MaxRefusalBody = 65536;         // most bytes of a refusal body kept
  std::shared_ptr<net::EventLoop> Loop;  // empty: the connection gets a loop of its own
};

// The error Dial would meet before connecting to `url` (a ws:// or wss:// address): an
// address it cannot read, or an environment proxy it cannot speak (only http proxies with a
// host are spoken). The environment does not change while the program runs, so no retry could
// mend it. Nothing when Dial may go ahead.
base::Error checkProxy(std::string_view url);

class WebSocket {
 public:
  // Connects and upgrades. A failure to reach the server or its proxy is a servernet connect
  // error; a refused upgrade carries UpgradeRefused; network failures carry net::NetError.
  static base::Result<std::unique_ptr<WebSocket>> Dial(const base::Context& ctx,
                                                       const DialOptions& options);
  // Drops the connection if still open and waits until its last callback has run. Never on the
  // connection's loop, like every call that waits (all but the ...Async ones and startClose).
  ~WebSocket();

  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The subprotocol the server selected, empty when none.
  const std::string& subprotocol() const;
  // Largest incoming message; a bigger one fails the read and closes with status 1009.
  void setReadLimit(uint64_t bytes);

  // Reads one whole message, text or binary. Only one reader at a time. A peer's close frame
  // surfaces as an error carrying CloseReceived.
  base::Result<std::string> read(const base::Context& ctx);
  // Starts the same read without a thread waiting for it: `done` runs on the connection's own
  // thread with what read() would return, and must not block.
  using Received = std::function<void(base::Result<std::string>)>;
  void readAsync(const base::Context& ctx, Received done);
  // Sends one text message. Several callers may write at once: each message goes out whole,
  // in the order the calls reached the connection.
  base::Error writeText(const base::Context& ctx, std::string_view message);
  // Queues the same send without a thread waiting for it: `done` runs on the connection's own
  // thread with what writeText() would return, and must not block. ctx is kept until then.
  using Sent = std::function<void(base::Error)>;
  void writeAsync(const base::Context& ctx, std::string message, Sent done);
  // Sends a ping and waits for its pong. Pongs are seen only while a read is running.
  base::Error ping(const base::Context& ctx);
  // Closing handshake with status and reason; waits for the peer's close under ctx.
  base::Error close(const base::Context& ctx, int code, std::string_view reason);
  // Drops the connection at once, without a closing handshake.
  void drop();
  // Sends a close frame with status and reason and returns at once, without waiting for the
  // peer; for cancellation callbacks, which must not block.
  void startClose(int code, std::string_view reason);

  struct Impl;

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillmar::tunnelclient
