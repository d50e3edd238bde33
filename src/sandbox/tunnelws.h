// The server's WebSocket glue for the tunnel: upgrades a connection whose request asked for
// "/api/v1/tunnel", then pumps messages between the socket and the TunnelHub. Included only by
// the server, on whose connection strand everything here runs.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <memory>
#include <string>

#include "sandbox/tunnel.h"

namespace quillmar::sandbox::tunnelws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

inline auto withError(beast::error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
}

// The hub's handle on one connection. Sends and closes from any thread are posted to the
// connection's strand and written one after another by a single writer.
template <class Stream>
class Peer final : public TunnelPeer, public std::enable_shared_from_this<Peer<Stream>> {
 public:
  Peer(websocket::stream<Stream&>& ws, asio::any_io_executor strand, size_t maxQueueBytes)
      : ws_(ws), strand_(strand), idle_(strand), maxQueueBytes_(maxQueueBytes) {
    idle_.expires_at(asio::steady_timer::time_point::max());
  }

  void send(std::string text) override { enqueue(Item{std::move(text), 0, {}}); }
  void close(int code, std::string reason) override { enqueue(Item{{}, code, std::move(reason)}); }
  void drop() override { enqueue(Item{{}, kDrop, {}}); }
  void silence() override {
    asio::post(strand_, [self = this->shared_from_this()] {
      if (self->gone_) return;
      self->silenced_ = true;
      beast::get_lowest_layer(self->ws_).cancel();  // ends the pending read
    });
  }

  bool silenced() const { return silenced_; }
  // Cut off because more than the queue's bound waited to be written to it.
  bool overflowed() const { return overflowed_; }

  // On the strand once reading has ended: nothing more is written, and the running write (if
  // any) is cut short and waited for, since the stream dies with the caller.
  asio::awaitable<void> finish() {
    gone_ = true;
    beast::get_lowest_layer(ws_).close();
    while (writing_) {
      beast::error_code ec;
      co_await idle_.async_wait(withError(ec));
    }
  }

 private:
  static constexpr int kDrop = -1;
  struct Item {
    std::string text;
    int code = 0;  // a close when not 0, the end without a closing handshake when kDrop
    std::string reason;
  };

  void enqueue(Item item) {
    asio::post(strand_, [self = this->shared_from_this(), item = std::move(item)]() mutable {
      if (self->gone_) return;
      self->queued_ += item.text.size();
      // Whatever its size, one frame may wait; more than the bound beside it may not.
      if (!self->queue_.empty() && self->queued_ > self->maxQueueBytes_) {
        // A peer that does not read would make the queue grow without end. Dropping the socket
        // ends the pending read at once; a close handshake would wait behind the stuck write.
        self->overflowed_ = true;
        self->gone_ = true;
        beast::get_lowest_layer(self->ws_).close();
        return;
      }
      self->queue_.push_back(std::move(item));
      if (self->writing_) return;
      self->writing_ = true;
      asio::co_spawn(self->strand_, self->writeAll(), asio::detached);
    });
  }

  asio::awaitable<void> writeAll() {
    auto self = this->shared_from_this();
    while (!queue_.empty() && !gone_) {
      Item item = std::move(queue_.front());
      queue_.pop_front();
      queued_ -= item.text.size();
      beast::error_code ec;
      if (item.code == kDrop) {
        beast::get_lowest_layer(ws_).close();
        break;
      }
      if (item.code != 0) {
        websocket::close_reason cr(static_cast<websocket::close_code>(item.code), item.reason);
        co_await ws_.async_close(cr, withError(ec));
      } else {
        ws_.text(true);
        co_await ws_.async_write(asio::buffer(item.text), withError(ec));
      }
      if (ec) break;
    }
    writing_ = false;
    idle_.cancel();
  }

  websocket::stream<Stream&>& ws_;
  asio::any_io_executor strand_;
  asio::steady_timer idle_;
  std::deque<Item> queue_;
  size_t queued_ = 0;  // text bytes in queue_
  const size_t maxQueueBytes_;
  bool writing_ = false;
  bool overflowed_ = false;
  bool gone_ = false;
  bool silenced_ = false;
};

template <class Stream>
asio::awaitable<void> refuse(Stream& stream, const HttpResponse& refusal) {
  http::response<http::string_body> res{static_cast<http::status>(refusal.status), 11};
  res.set(http::field::server, "quillmar-sandbox");
  for (const Pair& h : refusal.headers) res.insert(h.name, h.value);
  res.body() = refusal.body;
  res.prepare_payload();
  res.keep_alive(false);
  beast::error_code ec;
  co_await http::async_write(stream, res, withError(ec));
}

// Serves one tunnel connection from its upgrade request to its end. `upgrade` is the request
// as parsed by the server (its body is empty), `head` the same for the hub.
template <class Stream, class Request>
asio::awaitable<void> serveTunnel(Stream& stream, const Request& upgrade, const HttpRequest& head,
                                  TunnelHub& hub) {
  TunnelHub::Admission admission = hub.admit(head);
  if (admission.refusal) {
    co_await refuse(stream, *admission.refusal);
    co_return;
  }
  websocket::stream<Stream&> ws(stream);
  // The session is long-lived: traffic keeps it alive, not a read deadline. A peer silent for
  // half the idle time gets a ping; one that stays silent is dropped.
  const TunnelSettings& settings = hub.settings();
  beast::get_lowest_layer(stream).expires_never();
  ws.set_option(
      websocket::stream_base::timeout{std::chrono::seconds(30), settings.idleTimeout, true});
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(http::field::server, "quillmar-sandbox");
    res.set(http::field::sec_websocket_protocol, std::string(kTunnelProtocol));
  }));
  ws.read_message_max(64 << 20);
  beast::error_code ec;
  co_await ws.async_accept(upgrade, withError(ec));
  if (ec) co_return;

  auto peer = std::make_shared<Peer<Stream>>(ws, co_await asio::this_coro::executor,
                                             settings.maxQueueBytes);
  std::shared_ptr<TunnelHub::Session> session = hub.attach(admission.accountID, peer);
  ws.control_callback([&hub, session](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) hub.pinged(session);
  });
  beast::flat_buffer buf;
  for (;;) {
    co_await ws.async_read(buf, withError(ec));
    if (ec) break;
    hub.message(session, std::string_view(static_cast<const char*>(buf.data().data()), buf.size()));
    buf.consume(buf.size());
  }
  if (peer->silenced()) {
    // Still connected but deaf: bytes (pings included) are read and dropped until the client
    // gives up on the missing pongs.
    std::array<char, 4096> sink;
    do {
      co_await beast::get_lowest_layer(stream).async_read_some(asio::buffer(sink), withError(ec));
    } while (!ec);
  }
  hub.detach(session, peer->overflowed() ? kTunnelSlowClient : kTunnelClosed);
  co_await peer->finish();
}

}  // namespace quillmar::sandbox::tunnelws
