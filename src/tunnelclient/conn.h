// The tunnel's connection: the address, the connection request, the opening handshake, and
// reading and writing of single frames.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "tunnelclient/options.h"
#include "tunnelclient/websocket.h"
#include "wire/frame.h"

namespace quillmar::tunnelclient {

inline constexpr std::string_view kSubprotocol = "quillmar.tunnel.v1";
inline constexpr std::string_view kTunnelPath = "/api/v1/tunnel";

// The WebSocket base address of a service origin: trailing slashes removed, "https://" becomes
// "wss://" and "http://" becomes "ws://" (lower-case prefixes only); anything else fails with
// `invalid server "<addr>": want http(s)://host`.
base::Result<std::string> toWS(std::string_view server);

// An open tunnel connection. One task reads (the handshake, then the serving loop); any number
// of tasks may write at once, each frame going out as one uninterrupted message.
struct conn {
  std::unique_ptr<WebSocket> ws;

  // Encodes and sends one frame as a text message within 10 s of the call (and under ctx). The
  // send's error is returned as it is.
  base::Error write(const base::Context& ctx, const wire::Frame& frame);
  // The same without waiting: `sent` gets that error on the connection's own thread.
  void send(const base::Context& ctx, const wire::Frame& frame, WebSocket::Sent sent);
};

// The connection request: wsBase + "/api/v1/tunnel" with "Authorization: Bearer <token>" and the
// subprotocol offered, over HTTP/1.1 through the environment's proxy, within the service's
// connect and TLS limits, on `loop` (empty: a loop of its own). A refused upgrade carries
// UpgradeRefused (status and body).
base::Result<std::unique_ptr<conn>> dial(const base::Context& ctx, std::string_view wsBase,
                                         std::string_view token,
                                         std::shared_ptr<net::EventLoop> loop = {});

// The handshake: checks the selected subprotocol, raises the message limit to
// QUILLMAR_MAX_TUNNEL_BYTES, sends the hello and returns the welcome. An "error" answer is a
// RejectedError (Closed clear).
base::Result<wire::Frame> open(const base::Context& ctx, conn& c, const Options& options);

// Reads and decodes the next frame: "read frame: ..." or "decode frame: ..." on failure.
base::Result<wire::Frame> readFrame(const base::Context& ctx, conn& c);
// The same for a message already read (or the failure to read it).
base::Result<wire::Frame> frameOf(base::Result<std::string> message);

}  // namespace quillmar::tunnelclient
