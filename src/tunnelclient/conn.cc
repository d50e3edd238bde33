/*
 * Opens the WebSocket connection to the service and turns its messages into wire frames and back.
 * An address goes through toWS, dial connects to the result, and open then runs the handshake,
 * which has to come before other traffic because it checks the subprotocol and sets the read
 * limit. Afterwards frames come in through readFrame or frameOf and go out through write or send.
 * Read, decode and hello errors get a prefix naming the step that failed.
 */
#include "tunnelclient/conn.h"

#include "base/quote.h"
#include "net/eventloop.h"
#include "net/url.h"
#include "settings/settings.h"
#include "tunnelclient/rejected.h"

namespace quillmar::tunnelclient {

namespace {
constexpr auto kWriteLimit = std::chrono::seconds(10);
}  // namespace

base::Result<std::string> toWS(std::string_view server) {
  while (server.ends_with('/')) server.remove_suffix(1);
  if (server.starts_with("https://")) return "wss://" + std::string(server.substr(8));
  if (server.starts_with("http://")) return "ws://" + std::string(server.substr(7));
  return base::fail(base::Error::New("invalid server " + base::quote(net::redactedURL(server)) +
                                     ": want http(s)://host"));
}

base::Error conn::write(const base::Context& ctx, const wire::Frame& frame) {
  return ws->writeText(base::WithTimeout(ctx, kWriteLimit), wire::Encode(frame));
}

// The frame is encoded during this call, and the time limit starts here too, not when the
// message's turn to be written comes.
void conn::send(const base::Context& ctx, const wire::Frame& frame, WebSocket::Sent sent) {
  ws->writeAsync(base::WithTimeout(ctx, kWriteLimit), wire::Encode(frame), std::move(sent));
}

base::Result<std::unique_ptr<conn>> dial(const base::Context& ctx, std::string_view wsBase,
                                         std::string_view token,
                                         std::shared_ptr<net::EventLoop> loop) {
  const settings::Values& s = settings::get();
  DialOptions options;
  options.URL = std::string(wsBase) + std::string(kTunnelPath);
  options.Headers = {{"Authorization", "Bearer " + std::string(token)}};
  options.Subprotocol = std::string(kSubprotocol);
  options.DialTimeout = s.ServerDialTimeout;
  options.TLSTimeout = s.ServerTLSTimeout;
  options.MaxRefusalBody = static_cast<size_t>(s.MaxErrorBytes);
  options.Loop = std::move(loop);
  auto ws = WebSocket::Dial(ctx, options);
  if (!ws) return base::fail(ws.error());
  auto c = std::make_unique<conn>();
  c->ws = std::move(*ws);
  return c;
}

base::Result<wire::Frame> readFrame(const base::Context& ctx, conn& c) {
  return frameOf(c.ws->read(ctx));
}

base::Result<wire::Frame> frameOf(base::Result<std::string> message) {
  if (!message) return base::fail(base::Errorf("read frame: {}", message.error()));
  base::Result<wire::Frame> frame = wire::Decode(*message);
  if (!frame) return base::fail(base::Errorf("decode frame: {}", frame.error()));
  return frame;
}

base::Result<wire::Frame> open(const base::Context& ctx, conn& c, const Options& options) {
  const std::string& selected = c.ws->subprotocol();
  // Checked before anything is sent; a service that selected nothing shows up as "".
  if (selected != kSubprotocol) {
    return base::fail(base::Error::New("server speaks " + base::quote(selected) + ", want " +
                                       base::quote(kSubprotocol)));
  }
  // Must precede the first read, so that the welcome already falls under this limit.
  c.ws->setReadLimit(static_cast<uint64_t>(settings::get().MaxTunnelBytes));
  wire::Frame hello{.Type = "hello",
                    .Version = options.Version,
                    .OS = "linux",
                    .Endpoint = options.Endpoint,
                    .Target = options.Target,
                    .Features = {"drain"}};
  if (base::Error err = c.write(ctx, hello)) return base::fail(base::Errorf("hello: {}", err));
  base::Result<wire::Frame> answer = readFrame(ctx, c);
  if (!answer) return answer;
  // Tested ahead of the general type check, so that callers can tell a refusal from an unexpected
  // frame.
  if (answer->Type == "error") return base::fail(makeRejected(answer->Reason, false));
  if (answer->Type != "welcome") {
    return base::fail(base::Error::New("expected welcome, got " + base::quote(answer->Type)));
  }
  return answer;
}

}  // namespace quillmar::tunnelclient
