#include "sandbox/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/strings.h"
#include "sandbox/tunnelws.h"

namespace quillmar::sandbox {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using beast::error_code;

namespace {

auto withError(error_code& ec) { return net::redirect_error(net::use_awaitable, ec); }

template <class Stream>
beast::tcp_stream& lowest(Stream& s) {
  return beast::get_lowest_layer(s);
}

std::string_view textOf(beast::string_view s) { return {s.data(), s.size()}; }

HttpRequest headOf(const http::request_parser<http::buffer_body>::value_type& msg,
                   const std::string& remoteIP) {
  HttpRequest r;
  r.method = std::string(textOf(msg.method_string()));
  r.target = std::string(textOf(msg.target()));
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  r.httpVersion = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : msg) {
    r.headers.push_back(Pair{std::string(textOf(f.name_string())), std::string(textOf(f.value()))});
  }
  r.remoteIP = remoteIP;
  return r;
}

// Status line and headers. An answer relayed from elsewhere (a tunnel's target) keeps its own
// Server header instead of getting a second one.
template <class Body>
void writeHead(http::response<Body>& msg, const HttpResponse& res) {
  msg.version(11);
  msg.result(static_cast<unsigned>(res.status));
  bool ownServer = std::any_of(res.headers.begin(), res.headers.end(),
                               [](const Pair& h) { return beast::iequals(h.name, "Server"); });
  if (!ownServer) msg.set(http::field::server, "quillmar-sandbox");
  for (const Pair& h : res.headers) msg.insert(h.name, h.value);
}

// What an answer's framing owes the request it answers.
struct Framing {
  bool keepAlive = false;  // the connection stays open for the next request
  bool http10 = false;
  bool head = false;  // the length is announced, the body not sent
};

// An HTTP/1.1 answer implies that the connection stays open, but an HTTP/1.0 client waits for
// the close unless the answer says otherwise.
template <class Body>
void setKeepAlive(http::response<Body>& msg, const Framing& framing) {
  msg.keep_alive(framing.keepAlive);
  if (framing.keepAlive && framing.http10) msg.set(http::field::connection, "keep-alive");
}

http::response<http::string_body> toMessage(HttpResponse& res, const Framing& framing) {
  http::response<http::string_body> msg;
  writeHead(msg, res);
  msg.body() = std::move(res.body);
  msg.prepare_payload();
  if (framing.head) msg.body().clear();
  setKeepAlive(msg, framing);
  return msg;
}

HttpResponse plainError(int status, std::string_view reason) {
  HttpResponse r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = "{\"reason\":\"" + std::string(reason) + "\"}";
  return r;
}

// The transfer codings of a request in the order they were applied, from every
// Transfer-Encoding line; empty list members do not count.
std::vector<std::string_view> transferCodings(const http::fields& fields) {
  std::vector<std::string_view> codings;
  auto [first, last] = fields.equal_range(http::field::transfer_encoding);
  for (auto f = first; f != last; ++f) {
    std::string_view list = textOf(f->value());
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string_view coding = base::trimSpace(list.substr(0, comma));
      if (!coding.empty()) codings.push_back(coding);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  }
  return codings;
}

// A body is read only when its end is certain; otherwise the bytes after it would be taken for
// the next request on the connection. Of the transfer codings only a lone "chunked" is read
// here: a list that does not end in it leaves the end unknown (400), and another coding under
// it would store coded bytes as the body, which is not implemented (501). An HTTP/1.0 sender
// knows no transfer codings, so its framing cannot be trusted either. The connection of a
// refused request is closed.
std::optional<HttpResponse> transferCodingRefusal(const http::request<http::buffer_body>& msg) {
  if (msg.find(http::field::transfer_encoding) == msg.end()) return std::nullopt;
  std::vector<std::string_view> codings = transferCodings(msg);
  auto chunked = [](std::string_view coding) { return base::equalFoldASCII(coding, "chunked"); };
  if (msg.version() == 10 || codings.empty() || !chunked(codings.back()) ||
      std::any_of(codings.begin(), codings.end() - 1, chunked)) {
    return plainError(400, "request.malformed");
  }
  if (codings.size() > 1) return plainError(501, "request.unsupported_transfer_coding");
  return std::nullopt;
}

// Counts exchanges between a complete request head and the end of its answer, so shutdown can
// wait for them.
class InFlight {
 public:
  explicit InFlight(std::atomic<int>& n) : n_(n) { ++n_; }
  ~InFlight() { --n_; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::atomic<int>& n_;
};

class ServerImpl final : public Server {
 public:
  ServerImpl(const ServerOptions& o)
      : options_(o), loops_(makeLoops(o.threads)), acceptor_(*loops_[0]) {}

  base::Error open() {
    try {
      if (!options_.tlsCert.empty() || !options_.tlsKey.empty()) {
        if (options_.tlsCert.empty() || options_.tlsKey.empty()) {
          return base::Error::New("TLS needs both --tls-cert and --tls-key");
        }
        tls_.emplace(ssl::context::tls_server);
        tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                          ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                          ssl::context::no_tlsv1_1);
        tls_->use_certificate_chain_file(options_.tlsCert);
        tls_->use_private_key_file(options_.tlsKey, ssl::context::pem);
      }
      tcp::endpoint ep(net::ip::make_address(options_.address), options_.port);
      acceptor_.open(ep.protocol());
      acceptor_.set_option(net::socket_base::reuse_address(true));
      acceptor_.bind(ep);
      acceptor_.listen(net::socket_base::max_listen_connections);
      port_ = acceptor_.local_endpoint().port();
    } catch (const boost::system::system_error& e) {
      return base::Error::New(
          fmt::format("listen on {}:{}: {}", options_.address, options_.port, e.code().message()));
    }
    return {};
  }

  uint16_t port() const override { return port_; }
  bool tls() const override { return tls_.has_value(); }

  void run(const base::Context& ctx, Handler& handler) override {
    handler_ = &handler;
    net::co_spawn(acceptor_.get_executor(), acceptLoop(), net::detached);
    std::vector<std::jthread> threads;
    for (auto& loop : loops_) {
      net::co_spawn(*loop, tick(), net::detached);
      threads.emplace_back([&loop] {
        auto busy = net::make_work_guard(*loop);  // idle loops wait for connections
        loop->run();
      });
    }

    ctx.wait();
    net::post(acceptor_.get_executor(), [this] {
      error_code ignored;
      acceptor_.close(ignored);
    });
    auto until = std::chrono::steady_clock::now() + options_.shutdownGrace;
    while (inFlight_.load() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto& loop : loops_) loop->stop();
    threads.clear();  // joins
  }

 private:
  net::awaitable<void> acceptLoop() {
    for (;;) {
      error_code ec;
      // Each connection lives on one loop, chosen in turn: its handlers never run concurrently
      // and hand-offs within it never cross threads.
      auto& loop = *loops_[nextLoop_++ % loops_.size()];
      tcp::socket socket = co_await acceptor_.async_accept(loop.get_executor(), withError(ec));
      if (ec) {
        if (!acceptor_.is_open()) co_return;
        continue;  // e.g. too many open files: keep serving the connections we have
      }
      socket.set_option(tcp::no_delay(true), ec);
      auto executor = socket.get_executor();
      net::co_spawn(executor, connection(std::move(socket)), net::detached);
    }
  }

  // asio re-arms its timer descriptor (a system call) whenever a new deadline becomes the
  // earliest on its loop. While most connections wait for a tunnelled answer, with no read or
  // write pending, the next request's read or write deadline often is, twice per request. A
  // deadline never more than a second away keeps the per-operation ones from being earliest.
  static net::awaitable<void> tick() {
    net::steady_timer timer(co_await net::this_coro::executor);
    error_code ec;
    while (!ec) {
      timer.expires_after(std::chrono::seconds(1));
      co_await timer.async_wait(withError(ec));
    }
  }

  net::awaitable<void> connection(tcp::socket socket) {
    error_code ec;
    auto remote = socket.remote_endpoint(ec);
    std::string remoteIP = ec ? "" : remote.address().to_string();
    if (!tls_) {
      beast::tcp_stream stream(std::move(socket));
      co_await serve(stream, remoteIP);
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls_);
    lowest(stream).expires_after(options_.readTimeout);
    co_await stream.async_handshake(ssl::stream_base::server, withError(ec));
    if (ec) co_return;
    co_await serve(stream, remoteIP);
    lowest(stream).expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(withError(ec));
  }

  // Serves requests on one connection until it closes, fails or asks to close. Returns with the
  // connection still open; the caller closes it in the way its layer needs.
  template <class Stream>
  net::awaitable<void> serve(Stream& stream, const std::string& remoteIP) {
    auto executor = co_await net::this_coro::executor;
    beast::flat_buffer buffer;
    std::vector<char> chunk;  // body pieces pass through here; made on the first body
    for (;;) {
      http::request_parser<http::buffer_body> parser;
      parser.header_limit(static_cast<uint32_t>(options_.headerLimit));
      // Bodies are bounded in readBody, by what is kept. (boost::none would mean no limit, but
      // this Beast version compares lengths against the empty optional and refuses every body.)
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      lowest(stream).expires_after(options_.readTimeout);
      error_code ec;
      co_await http::async_read_header(stream, buffer, parser, withError(ec));
      if (ec == http::error::need_buffer) ec = {};  // the head is complete; the body comes next
      if (ec == http::error::header_limit) {
        co_await writeFinal(stream, plainError(431, "request.headers_too_large"));
        co_return;
      }
      if (ec == http::error::end_of_stream || ec == net::error::eof ||
          ec == beast::error::timeout || ec == net::error::operation_aborted ||
          ec == net::error::connection_reset) {
        co_return;
      }
      if (ec) {
        co_await writeFinal(stream, plainError(400, "request.malformed"));
        co_return;
      }
      if (std::optional<HttpResponse> refused = transferCodingRefusal(parser.get())) {
        co_await writeFinal(stream, std::move(*refused));
        co_return;
      }
      HttpRequest request = headOf(parser.get(), remoteIP);
      if (TunnelHub* hub = handler_->tunnels();
          hub && request.path == kTunnelPath && beast::websocket::is_upgrade(parser.get())) {
        co_await tunnelws::serveTunnel(stream, parser.get(), request, *hub);
        co_return;
      }
      InFlight counted(inFlight_);
      Framing framing{.keepAlive = parser.get().keep_alive(),
                      .http10 = parser.get().version() == 10};
      BodyLimits limits = handler_->bodyLimits(request);
      if (auto length = parser.content_length(); length && *length > limits.refuseAbove) {
        co_await writeFinal(stream, plainError(413, "request.too_large"));
        co_return;
      }
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> proceed{http::status::continue_, 11};
        co_await http::async_write(stream, proceed, withError(ec));
        if (ec) co_return;
      }
      if (!parser.is_done()) {
        if (chunk.empty()) chunk.resize(16384);
        if (!co_await readBody(stream, buffer, parser, chunk, limits, request)) co_return;
      }

      framing.head = request.method == "HEAD";
      HttpResponse response = co_await dispatch(std::move(request), executor);
      if (response.delay.count() > 0 || response.drop || response.chunks) {
        if (!co_await write(stream, std::move(response), framing) || !framing.keepAlive) co_return;
        continue;
      }
      // The usual answer is written here rather than in write(), so that its message lives in
      // this connection's frame instead of a fresh one per request.
      auto msg = toMessage(response, framing);
      lowest(stream).expires_after(options_.readTimeout);
      co_await http::async_write(stream, msg, withError(ec));
      if (ec || !framing.keepAlive) co_return;
    }
  }

  // Reads the body in pieces, keeping the first limits.keep bytes and counting the rest. False
  // when the connection is done with (failure, or a refused body already answered).
  template <class Stream>
  net::awaitable<bool> readBody(Stream& stream, beast::flat_buffer& buffer,
                                http::request_parser<http::buffer_body>& parser,
                                std::vector<char>& chunk, const BodyLimits& limits,
                                HttpRequest& request) {
    while (!parser.is_done()) {
      auto& body = parser.get().body();
      body.data = chunk.data();
      body.size = chunk.size();
      lowest(stream).expires_after(options_.readTimeout);
      error_code ec;
      co_await http::async_read(stream, buffer, parser, withError(ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        // A body that breaks the framing gets an answer; a vanished peer does not need one.
        if (ec.category() == make_error_code(http::error::bad_chunk).category()) {
          co_await writeFinal(stream, plainError(400, "request.malformed"));
        }
        co_return false;
      }
      size_t n = chunk.size() - body.size;
      request.bodySize += static_cast<int64_t>(n);
      if (static_cast<uint64_t>(request.bodySize) > limits.refuseAbove) {
        co_await writeFinal(stream, plainError(413, "request.too_large"));
        co_return false;
      }
      size_t room = limits.keep - std::min(limits.keep, request.body.size());
      request.body.append(chunk.data(), std::min(n, room));
      if (n > room) request.bodyTruncated = true;
    }
    co_return true;
  }

  // A value handed over by a callback that runs either inside the call it was given to (the
  // value is then there on return) or later on any thread (the value is then posted to the
  // connection's loop).
  template <class T>
  struct Arrival {
    std::optional<T> value;
    std::optional<net::steady_timer> wakeup;  // made only when the value comes later
    std::atomic<bool> calling{true};
    std::thread::id caller = std::this_thread::get_id();

    // The callback to give out; it keeps the arrival alive until it has run.
    static std::function<void(T)> receiver(std::shared_ptr<Arrival> self,
                                           net::any_io_executor executor) {
      return [self, executor](T v) {
        if (self->calling.load() && self->caller == std::this_thread::get_id()) {
          self->value = std::move(v);
          return;
        }
        net::post(executor, [self, v = std::move(v)]() mutable {
          self->value = std::move(v);
          if (self->wakeup) self->wakeup->cancel();
        });
      };
    }

    net::awaitable<void> wait(const net::any_io_executor& executor) {
      calling.store(false);
      // A later value is posted to this loop, so it cannot arrive before the wait starts.
      if (value) co_return;
      wakeup.emplace(executor, net::steady_timer::time_point::max());
      error_code ec;
      while (!value) co_await wakeup->async_wait(withError(ec));
    }
  };

  // Hands the request to the handler and waits for its answer.
  net::awaitable<HttpResponse> dispatch(HttpRequest request, const net::any_io_executor& executor) {
    auto answer = std::make_shared<Arrival<HttpResponse>>();
    handler_->handle(std::move(request), Arrival<HttpResponse>::receiver(answer, executor));
    co_await answer->wait(executor);
    co_return std::move(*answer->value);
  }

  // The next piece of a chunked body, or nothing at its end.
  static net::awaitable<std::optional<std::string>> nextPiece(
      ChunkSource& source, const net::any_io_executor& executor) {
    using Piece = std::optional<std::string>;
    auto piece = std::make_shared<Arrival<Piece>>();
    source.next(Arrival<Piece>::receiver(piece, executor));
    co_await piece->wait(executor);
    co_return std::move(*piece->value);
  }

  static net::awaitable<void> pause(std::chrono::milliseconds delay) {
    if (delay.count() <= 0) co_return;
    net::steady_timer timer(co_await net::this_coro::executor, delay);
    error_code ignored;
    co_await timer.async_wait(withError(ignored));
  }

  template <class Stream>
  net::awaitable<bool> write(Stream& stream, HttpResponse response, Framing framing) {
    framing.keepAlive = framing.keepAlive && !response.drop;
    if (response.chunks) co_return co_await writeChunked(stream, response, framing);
    co_await pause(response.delay);
    auto msg = toMessage(response, framing);
    lowest(stream).expires_after(options_.readTimeout);
    error_code ec;
    if (response.drop) {
      // Announce the whole body, send half of it and hang up: the peer sees a cut answer.
      http::response_serializer<http::string_body> sr(msg);
      co_await http::async_write_header(stream, sr, withError(ec));
      if (!ec) {
        co_await net::async_write(stream, net::buffer(msg.body().data(), msg.body().size() / 2),
                                  withError(ec));
      }
      lowest(stream).socket().close(ec);
      co_return false;
    }
    co_await http::async_write(stream, msg, withError(ec));
    co_return !ec;
  }

  // Sends the head at once and then each piece as its own chunk as the source produces it.
  template <class Stream>
  net::awaitable<bool> writeChunked(Stream& stream, HttpResponse& response,
                                    const Framing& framing) {
    auto executor = co_await net::this_coro::executor;
    http::response<http::empty_body> msg;
    writeHead(msg, response);
    msg.chunked(true);
    setKeepAlive(msg, framing);
    http::response_serializer<http::empty_body> sr(msg);
    lowest(stream).expires_after(options_.readTimeout);
    error_code ec;
    co_await http::async_write_header(stream, sr, withError(ec));
    if (ec || framing.head) co_return !ec;
    while (std::optional<std::string> piece = co_await nextPiece(*response.chunks, executor)) {
      if (piece->empty()) continue;  // an empty chunk would end the body
      co_await pause(response.delay);
      // Pieces may be far apart; only the writing itself is timed.
      lowest(stream).expires_after(options_.readTimeout);
      co_await net::async_write(stream, http::make_chunk(net::buffer(*piece)), withError(ec));
      if (ec) co_return false;
      if (response.drop) {
        lowest(stream).socket().close(ec);
        co_return false;
      }
    }
    lowest(stream).expires_after(options_.readTimeout);
    co_await net::async_write(stream, http::make_chunk_last(), withError(ec));
    co_return !ec;
  }

  // Answers a refused request and ends the exchange; the connection is closed afterwards.
  template <class Stream>
  net::awaitable<void> writeFinal(Stream& stream, HttpResponse response) {
    // Awaited as a statement of its own: g++ 12 destroys the temporaries of a co_await inside
    // an if condition twice.
    bool written = co_await write(stream, std::move(response), Framing{});
    if (written) co_await discardRest(stream);
  }

  // A refused sender may still be sending its head or body. Closing with its bytes unread would
  // reset the connection, and a reset can destroy the answer before the sender reads it; so
  // what still comes is read and dropped, up to a bound and for a short while.
  template <class Stream>
  static net::awaitable<void> discardRest(Stream& stream) {
    constexpr size_t kMaxDiscard = size_t{8} << 20;
    error_code ec;
    // Over plain TCP the sender learns at once that nothing more comes from here.
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>)
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    lowest(stream).expires_after(std::chrono::seconds(2));
    std::array<char, 16384> sink;
    for (size_t dropped = 0; !ec && dropped < kMaxDiscard;) {
      size_t n = co_await stream.async_read_some(net::buffer(sink), withError(ec));
      dropped += n;
    }
  }

  ServerOptions options_;
  // One single-threaded event loop per I/O thread, like a loop-per-core server.
  static std::vector<std::unique_ptr<net::io_context>> makeLoops(unsigned threads) {
    unsigned n = threads != 0 ? threads : std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<net::io_context>> loops;
    for (unsigned i = 0; i < n; ++i) loops.push_back(std::make_unique<net::io_context>(1));
    return loops;
  }

  std::vector<std::unique_ptr<net::io_context>> loops_;
  size_t nextLoop_ = 0;  // used by the accept loop only
  tcp::acceptor acceptor_;
  std::optional<ssl::context> tls_;
  uint16_t port_ = 0;
  Handler* handler_ = nullptr;
  std::atomic<int> inFlight_{0};
};

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Listen(const ServerOptions& options) {
  auto server = std::make_unique<ServerImpl>(options);
  if (base::Error err = server->open()) return base::fail(err);
  return std::unique_ptr<Server>(std::move(server));
}

}  // namespace quillmar::sandbox
