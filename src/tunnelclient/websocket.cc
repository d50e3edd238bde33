#include "tunnelclient/websocket.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

#include "base/base64.h"
#include "base/strings.h"
#include "net/errors.h"
#include "net/eventloop.h"
#include "net/http.h"
#include "net/servernet.h"
#include "net/url.h"
#include "tunnelclient/lookup.h"

namespace quillmar::tunnelclient {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using Done = std::function<void(error_code)>;

struct ProxyAddress {
  std::string host, port, userinfo;
};

base::Error proxyError(std::string_view url, std::string_view problem) {
  return base::Error::New(fmt::format("proxy {:?}: {}", net::redactedURL(url), problem));
}

base::Result<ProxyAddress> parseProxy(std::string_view url) {
  std::string_view rest = url;
  if (auto p = rest.find("://"); p != std::string_view::npos) {
    if (base::lowerASCII(rest.substr(0, p)) != "http")
      return base::fail(proxyError(url, "only http proxies are supported"));
    rest.remove_prefix(p + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  ProxyAddress out;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    out.userinfo = std::string(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  std::string_view host = rest;
  out.port = "80";
  if (auto colon = rest.rfind(':');
      colon != std::string_view::npos && rest.find(']') == std::string_view::npos
          ? true
          : colon > rest.find(']')) {
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      out.port = std::string(rest.substr(colon + 1));
    }
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) return base::fail(proxyError(url, "no host"));
  out.host = std::string(host);
  return out;
}

struct URLParts {
  bool secure = false;
  std::string host, port, target;

  // host:port, an IPv6 host in brackets.
  std::string authority() const {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  }
};

// The address's user information, if any, is not used: the service is reached by its host.
base::Result<URLParts> parseWSURL(std::string_view url) {
  std::optional<net::URL> u = net::parseURL(url);
  if (!u || (u->scheme != "ws" && u->scheme != "wss") || u->host.empty()) {
    return base::fail(base::Errorf("websocket: unsupported address {:?}", net::redactedURL(url)));
  }
  URLParts out;
  out.secure = u->scheme == "wss";
  out.host = u->host;
  out.port = !u->port.empty() ? u->port : out.secure ? "443" : "80";
  out.target = u->path.empty() ? "/" : u->path;
  if (u->query) out.target += "?" + *u->query;
  return out;
}

// The proxy the environment names for the server of `u`, if one applies.
base::Result<std::optional<ProxyAddress>> proxyOf(const URLParts& u) {
  std::string proxyURL = net::proxyFor((u.secure ? "https://" : "http://") + u.authority());
  if (proxyURL.empty()) return std::nullopt;
  base::Result<ProxyAddress> p = parseProxy(proxyURL);
  if (!p) return base::fail(p.error());
  return *p;
}

// The Host header value: the port is left out when it is the scheme's default.
std::string hostHeader(const URLParts& u) {
  std::string h = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  if (u.port != (u.secure ? "443" : "80")) h += ":" + u.port;
  return h;
}

}  // namespace

// The connection runs on an event loop (its own, or one it shares); public calls post an
// operation to the loop and wait for the completion. Cancellation and deadlines close the
// socket, which completes any pending operation at once. Everything posted holds the connection,
// so it lives until its last operation has completed; letting go of it waits for that (retire).
struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  // Set when the connection is destroyed, after it let go of the loop: whoever waits for it may
  // then own the loop's last reference, which must not be released on the loop itself.
  struct Gone {
    std::promise<void> signal;
    ~Gone() { signal.set_value(); }
  } gone;
  std::shared_ptr<net::EventLoop> loop;
  asio::io_context& io;
  std::string protocol;
  // Pings waiting for their pong; touched on the I/O thread only.
  struct PongWait {
    std::mutex mu;
    std::condition_variable cv;
    bool pong = false;
    bool gaveUp = false;
  };
  std::vector<std::shared_ptr<PongWait>> pongWaiters;
  // Messages waiting to go out, oldest first; touched on the I/O thread only. Writers queue
  // here instead of taking turns under a lock, so none waits out another's round trip.
  struct Outgoing {
    std::string text;
    Done done;
  };
  std::deque<Outgoing> outgoing;
  beast::flat_buffer incoming;  // the message being read; one read at a time

  explicit Impl(std::shared_ptr<net::EventLoop> l) : loop(std::move(l)), io(loop->io()) {}
  virtual ~Impl() = default;

  virtual void abortSocket() = 0;
  virtual void startRead(beast::flat_buffer& buf, Done done) = 0;
  virtual void startWrite(std::string_view msg, Done done) = 0;
  virtual void startPing(Done done) = 0;
  virtual void startClose(int code, std::string reason, Done done) = 0;
  virtual void setLimit(uint64_t bytes) = 0;
  virtual ws::close_reason closeReason() = 0;

  // While the registration is kept, the context's end aborts the connection.
  base::Registration abortWhenDone(const base::Context& ctx) {
    return ctx.onDone([weak = weak_from_this()] {
      if (auto self = weak.lock()) asio::post(self->io, [self] { self->abortSocket(); });
    });
  }

  // Runs `start` on the I/O thread and waits for its completion; ctx ending aborts it.
  error_code await(const base::Context& ctx, std::function<void(Done)> start) {
    auto result = std::make_shared<std::promise<error_code>>();
    auto future = result->get_future();
    asio::post(io, [start = std::move(start), result] {
      start([result](error_code ec) { result->set_value(ec); });
    });
    base::Registration reg = abortWhenDone(ctx);
    return future.get();
  }

  void queueWrite(std::string text, Done done) {
    outgoing.push_back({std::move(text), std::move(done)});
    if (outgoing.size() == 1) writeFront();
  }

  void writeFront() {
    startWrite(outgoing.front().text, [self = shared_from_this()](error_code ec) {
      Done done = std::move(self->outgoing.front().done);
      self->outgoing.pop_front();
      done(ec);
      if (!self->outgoing.empty()) self->writeFront();
    });
  }

  // The message a finished read left in `incoming`, or what ended the read. I/O thread only.
  base::Result<std::string> received(const base::Context& ctx, error_code ec);

  void onPong() {
    for (auto& w : pongWaiters) {
      std::lock_guard lock(w->mu);
      w->pong = true;
      w->cv.notify_all();
    }
    pongWaiters.clear();
  }
};

namespace {

// A network failure of operation `op` ("dial", "tls", "read", "write", ...). When the context's
// end caused the abort, that end is the cause and a passed deadline counts as a time-out.
base::Error opError(std::string op, const base::Context& ctx, error_code ec,
                    std::string addr = "") {
  if (ctx.done()) {
    base::Error end = ctx.err();
    return net::makeNetError(
        {std::move(op), std::move(addr), base::is(end, base::DeadlineExceeded), end.message()},
        {end});
  }
  return net::makeNetError(
      {std::move(op), std::move(addr), ec == asio::error::timed_out, ec.message()});
}

}  // namespace

base::Result<std::string> WebSocket::Impl::received(const base::Context& ctx, error_code ec) {
  if (ec == ws::error::closed) {
    ws::close_reason cr = closeReason();
    CloseReceived closed{cr.code, std::string(cr.reason.data(), cr.reason.size())};
    std::string msg =
        fmt::format("websocket closed: status {} reason {:?}", closed.Code, closed.Reason);
    return base::fail(base::Error::With(std::move(closed), std::move(msg)));
  }
  if (ec) return base::fail(opError("read", ctx, ec));
  std::string message = beast::buffers_to_string(incoming.data());
  incoming.consume(incoming.size());
  return message;
}

namespace {

template <class Next>
struct Conn final : WebSocket::Impl {
  ws::stream<Next> ws;

  template <class... Args>
  explicit Conn(std::shared_ptr<net::EventLoop> loop, Args&&... args)
      : Impl(std::move(loop)), ws(io, std::forward<Args>(args)...) {}

  auto& tcp() { return beast::get_lowest_layer(ws); }

  void abortSocket() override {
    error_code ignored;
    tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp().socket().close(ignored);
  }
  void startRead(beast::flat_buffer& buf, Done done) override {
    ws.async_read(buf, [done](error_code ec, size_t) { done(ec); });
  }
  void startWrite(std::string_view msg, Done done) override {
    ws.text(true);
    ws.async_write(asio::buffer(msg.data(), msg.size()),
                   [done](error_code ec, size_t) { done(ec); });
  }
  void startPing(Done done) override { ws.async_ping({}, done); }
  void startClose(int code, std::string reason, Done done) override {
    ws::close_reason cr(static_cast<uint16_t>(code));
    cr.reason = reason;
    ws.async_close(cr, done);
  }
  void setLimit(uint64_t bytes) override { ws.read_message_max(bytes); }
  ws::close_reason closeReason() override { return ws.reason(); }
};

// Runs `f` on the I/O thread and waits for it; for setters and getters of the stream.
template <class F>
void onIOThread(WebSocket::Impl& impl, F f) {
  std::promise<void> done;
  asio::post(impl.io, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

error_code connectTCP(WebSocket::Impl& impl, tcp::socket& socket, const base::Context& ctx,
                      const std::string& host, const std::string& port) {
  Endpoints endpoints;
  if (error_code ec = lookup(ctx, host, port, endpoints)) return ec;
  error_code ec = impl.await(ctx, [&](Done done) {
    asio::async_connect(socket, endpoints, [done](error_code e, const tcp::endpoint&) { done(e); });
  });
  // Every frame is sent whole and at once, and answers are small: with Nagle's algorithm an
  // answer would wait for the acknowledgement of the one before it, which the service may hold
  // back for some 40 ms (delayed acknowledgement).
  if (!ec) socket.set_option(tcp::no_delay(true), ec);
  return ec;
}

// Asks the proxy for a tunnel to host:port and reads its answer; anything but 2xx fails.
base::Error proxyConnect(WebSocket::Impl& impl, beast::tcp_stream& stream, const base::Context& ctx,
                         const URLParts& u, const ProxyAddress& proxy) {
  std::string authority = u.authority();
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxy.userinfo.empty()) {
    request += "Proxy-Authorization: Basic " + base::base64::encode(proxy.userinfo) + "\r\n";
  }
  request += "\r\n";
  error_code ec = impl.await(ctx, [&](Done done) {
    asio::async_write(stream, asio::buffer(request), [done](error_code e, size_t) { done(e); });
  });
  if (ec) return opError("proxy connect", ctx, ec);
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // an answer to CONNECT has no body
  parser.header_limit(16 * 1024);
  ec = impl.await(ctx, [&](Done done) {
    http::async_read_header(stream, buf, parser, [done](error_code e, size_t) { done(e); });
  });
  if (ec) return opError("proxy connect", ctx, ec);
  unsigned status = parser.get().result_int();
  if (status < 200 || status > 299) {
    return base::Error::New(fmt::format("proxy connect: proxy answered {}", status));
  }
  return {};
}

}  // namespace

namespace {

// Closes the connection on its loop and waits until its last operation has completed there, so
// that no callback of it runs afterwards. The loop outlives the wait: it may go with the caller.
void retire(std::shared_ptr<WebSocket::Impl> impl) {
  std::shared_ptr<net::EventLoop> loop = impl->loop;
  std::future<void> gone = impl->gone.signal.get_future();
  asio::post(loop->io(), [impl = std::move(impl)]() mutable {
    impl->abortSocket();
    impl.reset();
  });
  gone.wait();
}

// A connection being dialled: given up unless the dial succeeds.
template <class C>
struct Dialling {
  std::shared_ptr<C> conn;
  ~Dialling() {
    if (conn) retire(std::move(conn));
  }
};

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() { retire(std::move(impl_)); }

const std::string& WebSocket::subprotocol() const { return impl_->protocol; }

void WebSocket::setReadLimit(uint64_t bytes) {
  onIOThread(*impl_, [&] { impl_->setLimit(bytes); });
}

namespace {

// Starts an operation that reports to a callback, and waits for that report.
template <class T, class Start>
T waitForReport(Start start) {
  std::promise<T> report;
  start([&report](T value) { report.set_value(std::move(value)); });
  return report.get_future().get();
}

}  // namespace

base::Result<std::string> WebSocket::read(const base::Context& ctx) {
  return waitForReport<base::Result<std::string>>(
      [&](Received done) { readAsync(ctx, std::move(done)); });
}

void WebSocket::readAsync(const base::Context& ctx, Received done) {
  // Kept until the operation completes.
  auto abort = std::make_shared<base::Registration>(impl_->abortWhenDone(ctx));
  // At once when already on the loop (the serving loop reads on from a read's completion):
  // every post costs the loop another look at its sockets.
  asio::dispatch(impl_->io, [impl = impl_, ctx, abort, done = std::move(done)]() mutable {
    impl->startRead(impl->incoming, [impl, ctx, abort, done = std::move(done)](error_code ec) {
      abort->reset();
      done(impl->received(ctx, ec));
    });
  });
}

base::Error WebSocket::writeText(const base::Context& ctx, std::string_view message) {
  return waitForReport<base::Error>(
      [&](Sent done) { writeAsync(ctx, std::string(message), std::move(done)); });
}

void WebSocket::writeAsync(const base::Context& ctx, std::string message, Sent done) {
  // Kept until the operation completes.
  auto abort = std::make_shared<base::Registration>(impl_->abortWhenDone(ctx));
  // Posted even on the loop: messages and a close requested earlier keep their order.
  asio::post(impl_->io, [impl = impl_, ctx, abort, message = std::move(message),
                         done = std::move(done)]() mutable {
    impl->queueWrite(std::move(message), [ctx, abort, done = std::move(done)](error_code ec) {
      abort->reset();
      done(ec ? opError("write", ctx, ec) : base::Error{});
    });
  });
}

base::Error WebSocket::ping(const base::Context& ctx) {
  auto wait = std::make_shared<Impl::PongWait>();
  error_code ec = impl_->await(ctx, [&](Done done) {
    impl_->pongWaiters.push_back(wait);
    impl_->startPing(std::move(done));
  });
  if (ec) return opError("ping", ctx, ec);
  // The context's end gives up on the pong without touching the connection: the caller decides
  // whether a missing pong ends the session.
  base::Registration reg = ctx.onDone([wait] {
    std::lock_guard lock(wait->mu);
    wait->gaveUp = true;
    wait->cv.notify_all();
  });
  std::unique_lock lock(wait->mu);
  wait->cv.wait(lock, [&] { return wait->pong || wait->gaveUp; });
  if (wait->pong) return {};
  lock.unlock();
  onIOThread(*impl_, [&] {
    auto& w = impl_->pongWaiters;
    w.erase(std::remove(w.begin(), w.end(), wait), w.end());
  });
  return opError("ping", ctx, {});
}

base::Error WebSocket::close(const base::Context& ctx, int code, std::string_view reason) {
  // A peer that never answers the close must not hold the caller.
  base::Context closeCtx = base::WithTimeout(ctx, std::chrono::seconds(5));
  error_code ec = impl_->await(
      closeCtx, [&](Done done) { impl_->startClose(code, std::string(reason), std::move(done)); });
  onIOThread(*impl_, [&] { impl_->abortSocket(); });
  if (ec && ec != ws::error::closed) return opError("close", closeCtx, ec);
  return {};
}

void WebSocket::drop() {
  onIOThread(*impl_, [&] { impl_->abortSocket(); });
}

void WebSocket::startClose(int code, std::string_view reason) {
  asio::post(impl_->io, [impl = impl_, code, reason = std::string(reason)] {
    impl->startClose(code, reason, [impl](error_code) {});
  });
}

namespace {

template <class Next>
base::Error upgrade(Conn<Next>& conn, const base::Context& ctx, const URLParts& u,
                    const DialOptions& options) {
  conn.ws.set_option(ws::stream_base::decorator([&](ws::request_type& req) {
    req.set(http::field::user_agent, "quillmar");
    for (const auto& [name, value] : options.Headers) req.set(name, value);
    if (!options.Subprotocol.empty())
      req.set(http::field::sec_websocket_protocol, options.Subprotocol);
  }));
  ws::response_type res;
  std::string host = hostHeader(u);
  error_code ec =
      conn.await(ctx, [&](Done done) { conn.ws.async_handshake(res, host, u.target, done); });
  if (ec && res.result_int() != 0 && res.result_int() != 101) {
    UpgradeRefused refused{static_cast<int>(res.result_int()), std::move(res.body())};
    if (refused.Body.size() > options.MaxRefusalBody) refused.Body.resize(options.MaxRefusalBody);
    std::string msg = fmt::format("websocket upgrade refused: status {}", refused.Status);
    return base::Error::With(std::move(refused), std::move(msg));
  }
  if (ec) return opError("upgrade", ctx, ec);
  conn.protocol = std::string(res[http::field::sec_websocket_protocol]);
  conn.ws.control_callback([&conn](ws::frame_type kind, beast::string_view) {
    if (kind == ws::frame_type::pong) conn.onPong();
  });
  return {};
}

// TCP to the server or to its proxy, then the proxy's tunnel when one applies.
base::Error reach(WebSocket::Impl& impl, beast::tcp_stream& stream, const base::Context& ctx,
                  const URLParts& u, const DialOptions& options) {
  base::Result<std::optional<ProxyAddress>> proxyFound = proxyOf(u);
  if (!proxyFound) return proxyFound.error();
  const std::optional<ProxyAddress>& proxy = *proxyFound;
  base::Context dialCtx = base::WithTimeout(ctx, options.DialTimeout);
  const std::string& host = proxy ? proxy->host : u.host;
  const std::string& port = proxy ? proxy->port : u.port;
  if (error_code ec = connectTCP(impl, stream.socket(), dialCtx, host, port)) {
    return servernet::makeConnectError(opError("dial", dialCtx, ec, host + ":" + port));
  }
  if (proxy) {
    if (auto err = proxyConnect(impl, stream, dialCtx, u, *proxy))
      return servernet::makeConnectError(err);
  }
  return {};
}

base::Result<std::shared_ptr<WebSocket::Impl>> dialPlain(const base::Context& ctx,
                                                         const URLParts& u,
                                                         const DialOptions& options,
                                                         std::shared_ptr<net::EventLoop> loop) {
  Dialling<Conn<beast::tcp_stream>> d{std::make_shared<Conn<beast::tcp_stream>>(std::move(loop))};
  auto& conn = *d.conn;
  if (auto err = reach(conn, conn.tcp(), ctx, u, options)) return base::fail(err);
  if (auto err = upgrade(conn, ctx, u, options)) return base::fail(err);
  return std::move(d.conn);
}

base::Result<std::shared_ptr<WebSocket::Impl>> dialTLS(const base::Context& ctx, const URLParts& u,
                                                       const DialOptions& options,
                                                       std::shared_ptr<net::EventLoop> loop) {
  // Verification against the system roots; OpenSSL honours SSL_CERT_FILE and SSL_CERT_DIR here.
  asio::ssl::context tls(asio::ssl::context::tls_client);
  error_code ec;
  tls.set_default_verify_paths(ec);
  tls.set_verify_mode(asio::ssl::verify_peer);
  using TLSConn = Conn<beast::ssl_stream<beast::tcp_stream>>;
  Dialling<TLSConn> d{std::make_shared<TLSConn>(std::move(loop), tls)};
  auto& conn = *d.conn;
  if (auto err = reach(conn, conn.tcp(), ctx, u, options)) return base::fail(err);
  SSL* ssl = conn.ws.next_layer().native_handle();
  SSL_set_tlsext_host_name(ssl, u.host.c_str());
  conn.ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(u.host));
  base::Context tlsCtx = base::WithTimeout(ctx, options.TLSTimeout);
  ec = conn.await(tlsCtx, [&](Done done) {
    conn.ws.next_layer().async_handshake(asio::ssl::stream_base::client, done);
  });
  if (ec) return base::fail(opError("tls", tlsCtx, ec, u.host + ":" + u.port));
  if (auto err = upgrade(conn, ctx, u, options)) return base::fail(err);
  return std::move(d.conn);
}

}  // namespace

base::Error checkProxy(std::string_view url) {
  base::Result<URLParts> u = parseWSURL(url);
  if (!u) return u.error();
  base::Result<std::optional<ProxyAddress>> proxy = proxyOf(*u);
  return proxy ? base::Error() : proxy.error();
}

base::Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const base::Context& ctx,
                                                         const DialOptions& options) {
  auto u = parseWSURL(options.URL);
  if (!u) return base::fail(u.error());
  auto loop = options.Loop ? options.Loop : std::make_shared<net::EventLoop>();
  auto impl = u->secure ? dialTLS(ctx, *u, options, loop) : dialPlain(ctx, *u, options, loop);
  if (!impl) return base::fail(impl.error());
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(*impl)));
}

}  // namespace quillmar::tunnelclient
