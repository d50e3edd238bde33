#include "net/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/strings.h"
#include "net/eventloop.h"
#include "net/proxy.h"
#include "net/url.h"

namespace quillmar::net {

const base::Error ErrReadDeadline = base::Error::New("net: no data before the read deadline");
const base::Error ErrBodyCutShort = base::Error::New("net: response body cut short");

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// A paused transfer holds at most this much undelivered body; the writer pauses beyond it.
constexpr size_t kBufferHigh = 64 * 1024;

// libcurl's receive buffer for a body the caller reads as a stream (exports, downloads): its
// default of 16 KiB costs a receive, a poll and a hand-off per 16 KiB, which is most of a large
// download's processor time. Collected bodies keep the default: the tunnel holds many of them.
constexpr long kStreamReceiveBuffer = 256 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void globalInit() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

}  // namespace

std::string_view headerValue(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (base::equalFoldASCII(h.name, name)) return h.value;
  return {};
}

bool hasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return base::equalFoldASCII(h.name, name); });
}

// The shared part of a client: its options and its pool of idle connections.
//
// libcurl does not support one connection cache used by several threads at once, so the pool
// is made of whole transfer slots instead: a multi handle (which owns its connections) with its
// easy handle. A request takes the most recently used idle slot, so sequential requests keep
// reusing one connection, and concurrent requests each hold their own slot. DNS answers and TLS
// sessions are shared between slots through a share handle, which libcurl does support across
// threads.
struct HttpClient::Core {
  struct Slot {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    Clock::time_point idleSince;
  };
  // Idle slots kept at most; beyond that a finished slot closes its connections. The tunnel
  // runs up to 32 deliveries at once through one client, and each must find its kept-alive
  // connection again instead of opening a new one.
  static constexpr size_t kIdleSlots = 32;

  // The multi handle behind sendAsync and its event loop, started with the first such exchange.
  class Driver;

  Options options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  mutable std::mutex idleMu;
  mutable std::vector<Slot> idle;
  mutable std::once_flag driverStarted;
  mutable std::unique_ptr<Driver> driver;

  // Both defined where Driver is complete: destroying `driver` needs its definition.
  explicit Core(Options o);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  static void close(const Slot& slot) {
    if (slot.easy) curl_easy_cleanup(slot.easy);
    if (slot.multi) curl_multi_cleanup(slot.multi);
  }

  Driver& asyncDriver() const;

  Slot acquire() const {
    std::vector<Slot> expired;
    Slot slot;
    {
      std::lock_guard lock(idleMu);
      // Slots idle longer than the idle limit hold connections nobody should reuse.
      auto cutoff = Clock::now() - options.idleTimeout;
      auto stale = std::partition(idle.begin(), idle.end(),
                                  [&](const Slot& s) { return s.idleSince >= cutoff; });
      expired.assign(stale, idle.end());
      idle.erase(stale, idle.end());
      if (!idle.empty()) {
        slot = idle.back();
        idle.pop_back();
      }
    }
    for (const Slot& s : expired) close(s);
    if (!slot.easy) slot = {curl_easy_init(), curl_multi_init(), {}};
    return slot;
  }

  void recycle(CURL* easy, CURLM* multi) const {
    Slot slot{easy, multi, Clock::now()};
    if (easy && multi) {
      curl_easy_reset(easy);
      std::lock_guard lock(idleMu);
      if (idle.size() < kIdleSlots) {
        idle.push_back(slot);
        return;
      }
    }
    close(slot);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<Core*>(p)->locks.at(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* p) {
    static_cast<Core*>(p)->locks.at(data).unlock();
  }
};

// One hop of an exchange: an easy handle on its own multi handle, so that a cancellation can
// wake the wait at once through curl_multi_wakeup.
struct Response::Impl {
  Impl(std::shared_ptr<const HttpClient::Core> c, base::Context x, Request r, Origin o)
      : core(std::move(c)), ctx(std::move(x)), request(std::move(r)), origin(std::move(o)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  std::shared_ptr<const HttpClient::Core> core;
  base::Context ctx;
  Request request;
  Origin origin;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // Set when the transfer runs on the client's driver: the driver owns the multi handle and
  // keeps finished easy handles here for the next transfer.
  std::vector<CURL*>* spareEasy = nullptr;
  // There, too, the sockets this transfer opens are noted, since the driver watches them.
  std::unordered_set<curl_socket_t>* ownSockets = nullptr;
  // Nonzero when the whole body is collected instead of pulled: at most this many bytes.
  size_t collectLimit = 0;
  curl_slist* headerList = nullptr;
  base::Registration wake;
  std::string proxy;
  bool decoding = false;
  Clock::time_point hopStart;
  Clock::time_point tcpConnectedAt;

  // Response state filled by the callbacks.
  int status = 0;
  std::string statusText;
  Headers headers;
  bool headersDone = false;
  int version = 1;
  std::string buffer;
  size_t bufferPos = 0;
  bool paused = false;
  bool connected = false;  // a connection (new or pooled, TLS done) carries this request
  bool finished = false;
  CURLcode result = CURLE_OK;
  char errorText[CURL_ERROR_SIZE] = {};  // libcurl's own account of a failure
  base::Error refused;  // why the address check refused the last connection attempt
  base::Error failure;  // sticky once the transfer failed

  ~Impl() { release(); }

  void release() {
    wake.reset();
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (spareEasy && easy) {
      curl_easy_reset(easy);
      spareEasy->push_back(easy);
    } else if (!spareEasy) {
      core->recycle(easy, multi);
    }
    if (headerList) curl_slist_free_all(headerList);
    easy = nullptr;
    multi = nullptr;
    headerList = nullptr;
  }

  size_t buffered() const { return buffer.size() - bufferPos; }

  // The caller sees the body decompressed, so the headers describing the compressed one go.
  void finishHeaders() {
    headersDone = true;
    if (decoding && base::equalFoldASCII(headerValue(headers, "Content-Encoding"), "gzip")) {
      std::erase_if(headers, [](const Header& h) {
        return base::equalFoldASCII(h.name, "Content-Encoding") || base::equalFoldASCII(h.name, "Content-Length");
      });
    }
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* p);
  static size_t onBody(char* data, size_t size, size_t n, void* p);
  static curl_socket_t onOpenSocket(void* p, curlsocktype purpose, curl_sockaddr* addr);
  static int onConnected(void* p, char*, char*, int, int) {
    static_cast<Impl*>(p)->connected = true;
    return CURL_PREREQFUNC_OK;
  }

  base::Error start(Clock::time_point started);
  base::Error configure(Clock::time_point started);
  void attach();  // adds the transfer to its multi handle
  static void markFinished(CURLM* multi);
  base::Error pump(const std::function<bool()>& until,
                   Clock::time_point giveUpAt = Clock::time_point::max());
  base::Error settle();
  base::Error abort(base::Error err);
  // Where connections go: the proxy when there is one, else the server.
  std::string connectTarget() const {
    auto p = proxy.empty() ? std::nullopt : parseOrigin(proxy);
    return p ? p->hostPort() : origin.hostPort();
  }
  base::Error checkSetupLimits(std::chrono::milliseconds& wait);
  base::Error connectFailure(NetError ne, std::vector<base::Error> causes = {}) const {
    base::Error err = makeNetError(std::move(ne), std::move(causes));
    if (core->options.wrapConnectError) err = core->options.wrapConnectError(err);
    return requestError(Failure::Connect, err);
  }
  base::Error classify(CURLcode code);
  base::Error contextEnded() const {
    base::Error err = ctx.err();
    return requestError(base::is(err, base::DeadlineExceeded) ? Failure::Timeout : Failure::Canceled, err);
  }
  base::Error requestError(Failure kind, base::Error cause) const {
    return makeRequestError(RequestError{request.method, request.url, kind}, std::move(cause));
  }
};

size_t Response::Impl::onHeader(char* data, size_t size, size_t n, void* p) {
  auto* self = static_cast<Impl*>(p);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx answer (or a redirect's) is replaced by what follows.
    self->headers.clear();
    self->statusText.clear();
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : trim(line.substr(sp + 1));
    self->status = std::atoi(std::string(rest.substr(0, 3)).c_str());
    self->statusText = std::string(rest.size() > 3 ? trim(rest.substr(3)) : "");
    self->version = line.starts_with("HTTP/2") ? 2 : 1;
  } else if (trim(line).empty()) {
    if (self->status >= 200) self->finishHeaders();
  } else if (self->headersDone) {
    // Trailers of a chunked body are not response headers.
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    self->headers.push_back({std::string(trim(line.substr(0, colon))),
                             std::string(trim(line.substr(colon + 1)))});
  }
  return size * n;
}

size_t Response::Impl::onBody(char* data, size_t size, size_t n, void* p) {
  auto* self = static_cast<Impl*>(p);
  self->headersDone = true;
  if (self->collectLimit > 0) {
    // A short count ends the transfer (CURLE_WRITE_ERROR) once the limit is reached; settle()
    // takes that as a whole answer whose body was longer.
    if (self->buffer.empty()) {
      // Sized once up front when the server announces the length.
      size_t announced = std::strtoull(std::string(headerValue(self->headers, "Content-Length")).c_str(), nullptr, 10);
      self->buffer.reserve(std::min(announced, self->collectLimit));
    }
    size_t k = std::min(size * n, self->collectLimit - self->buffer.size());
    self->buffer.append(data, k);
    return k;
  }
  if (self->buffered() >= kBufferHigh) {
    self->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (self->bufferPos == self->buffer.size()) {
    self->buffer.clear();
    self->bufferPos = 0;
  }
  self->buffer.append(data, size * n);
  return size * n;
}

curl_socket_t Response::Impl::onOpenSocket(void* p, curlsocktype, curl_sockaddr* addr) {
  auto* self = static_cast<Impl*>(p);
  if (const auto& check = self->core->options.addressCheck) {
    char text[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (addr->family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&addr->addr);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      port = ntohs(in->sin_port);
    } else if (addr->family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      port = ntohs(in6->sin6_port);
    }
    if (base::Error err = check(text, port)) {
      self->refused = err;
      return CURL_SOCKET_BAD;
    }
  }
  curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd != CURL_SOCKET_BAD && self->ownSockets) self->ownSockets->insert(fd);
  return fd;
}

base::Error Response::Impl::start(Clock::time_point started) {
  auto slot = core->acquire();
  easy = slot.easy;
  multi = slot.multi;
  if (!multi) return requestError(Failure::Protocol, base::Error::New("out of memory"));
  if (base::Error err = configure(started)) return err;
  attach();
  CURLM* m = multi;
  wake = ctx.onDone([m] { curl_multi_wakeup(m); });
  base::Error err = pump([this] { return headersDone; });
  // Once the status line and headers are in, the response is the caller's, even when the body
  // has already failed (a short body may arrive whole with its end): reads give the bytes that
  // came and then that failure.
  return headersDone ? base::Error() : err;
}

void Response::Impl::attach() {
  curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(this));
  curl_multi_add_handle(multi, easy);
}

// Marks the transfers of `multi` that libcurl reports done with their result.
void Response::Impl::markFinished(CURLM* multi) {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    char* priv = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
    auto* impl = reinterpret_cast<Impl*>(priv);
    impl->finished = true;
    impl->result = msg->data.result;
  }
}

namespace {

// The origin a transfer of `url` connects to, as libcurl itself reads the URL.
std::optional<Origin> transferOrigin(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  std::string_view h = *host;
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  std::string name = base::lowerASCII(h);
  if (auto zone = part(CURLUPART_ZONEID, 0)) name += "%" + base::lowerASCII(*zone);
  return Origin{base::lowerASCII(*scheme), std::move(name), std::atoi(port->c_str())};
}

// Host names compare as text, IPv6 addresses as addresses: libcurl writes them in its own
// normal form.
bool sameHost(std::string_view a, std::string_view b) {
  auto address = [](std::string_view host, in6_addr& out) {
    std::string text(host.substr(0, host.find('%')));
    return inet_pton(AF_INET6, text.c_str(), &out) == 1;
  };
  auto zone = [](std::string_view host) { return host.substr(std::min(host.find('%'), host.size())); };
  in6_addr x{}, y{};
  if (address(a, x) && address(b, y)) return std::memcmp(&x, &y, sizeof x) == 0 && zone(a) == zone(b);
  return a == b;
}

}  // namespace

bool staysOnTarget(const Request& request) {
  if (!request.target) return true;
  std::optional<Origin> goes = transferOrigin(request.url);
  return goes && goes->scheme == request.target->scheme && goes->port == request.target->port &&
         sameHost(goes->host, request.target->host);
}

// Sets every option of the transfer on `easy`.
base::Error Response::Impl::configure(Clock::time_point started) {
  if (!easy) return requestError(Failure::Protocol, base::Error::New("out of memory"));
  if (!staysOnTarget(request)) {
    return requestError(Failure::Protocol, base::Error::New("URL leaves its target " + request.target->hostPort()));
  }
  const Options& o = core->options;
  hopStart = Clock::now();
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, core->share);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A host-name lookup runs on a libcurl thread that cannot be interrupted; without this, ending
  // a transfer during the lookup waits for it, and Ctrl+C would wait for the system's resolver.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::onOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Impl::onConnected);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.keepAlive.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.keepAlive.count()));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                   std::max(1L, static_cast<long>(o.idleTimeout.count() / 1000)));
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   o.http1Only ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, collectLimit > 0 ? long{CURL_MAX_WRITE_SIZE} : kStreamReceiveBuffer);

  // libcurl has one limit for setting up a connection: the sum is its backstop, and pump()
  // enforces the connect and handshake limits one by one.
  bool tls = origin.scheme == "https";
  auto connectLimit = o.connectTimeout + (tls ? o.tlsTimeout : Options::Duration{0});
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectLimit.count()));
  if (o.timeout.count() > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        started + o.timeout - Clock::now());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(left.count())));
  }

  if (o.insecure) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    // Like other programs on this system, a certificate bundle or directory named in the
    // environment replaces the built-in roots.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file)
      curl_easy_setopt(easy, CURLOPT_CAINFO, file);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir)
      curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
  }

  proxy = o.environmentProxy ? proxyFor(origin) : "";
  // Our own environment rules decide; "" keeps libcurl from applying its own on top.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");

  // Transparent decompression, unless the caller negotiates encodings or ranges itself.
  decoding = !hasHeader(request.headers, "Accept-Encoding") && !hasHeader(request.headers, "Range");
  if (decoding) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");

  bool hasBody = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                 request.method == "PATCH";
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (hasBody) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  for (const auto& h : request.headers) {
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    headerList = curl_slist_append(headerList, line.c_str());
  }
  // Nothing the caller did not ask for: no form content type, no 100-continue round trip.
  if (hasBody && !hasHeader(request.headers, "Content-Type"))
    headerList = curl_slist_append(headerList, "Content-Type:");
  headerList = curl_slist_append(headerList, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
  if (!hasHeader(request.headers, "User-Agent"))
    curl_easy_setopt(easy, CURLOPT_USERAGENT, o.userAgent.c_str());
  return {};
}

// Drives the transfer until `until` holds, the transfer ends, or the context does; at
// `giveUpAt` it returns without an error and leaves the transfer as it is.
base::Error Response::Impl::pump(const std::function<bool()>& until, Clock::time_point giveUpAt) {
  if (failure) return failure;
  while (!until() && !finished) {
    if (ctx.done()) return abort(contextEnded());
    int running = 0;
    curl_multi_perform(multi, &running);
    markFinished(multi);
    if (until() || finished) break;
    auto now = Clock::now();
    if (now >= giveUpAt) return {};
    auto wait = std::chrono::milliseconds(1000);
    if (giveUpAt != Clock::time_point::max()) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(giveUpAt - now));
    }
    if (base::Error err = checkSetupLimits(wait)) return abort(err);
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  return settle();
}

// The failure of a finished transfer, if any. A collected body cut at its limit is no failure.
base::Error Response::Impl::settle() {
  bool cutAtLimit = result == CURLE_WRITE_ERROR && collectLimit > 0 && buffer.size() >= collectLimit;
  if (finished && result != CURLE_OK && !cutAtLimit && !failure) failure = classify(result);
  if (finished && !failure && !headersDone && status == 0)
    failure = requestError(Failure::Protocol, base::Error::New("empty response"));
  return failure;
}

base::Error Response::Impl::abort(base::Error err) {
  release();
  finished = true;
  failure = std::move(err);
  return failure;
}

// libcurl bounds connection set-up as a whole; the connect and the TLS handshake each get their
// own limit here. Shortens `wait` to the next of those limits.
base::Error Response::Impl::checkSetupLimits(std::chrono::milliseconds& wait) {
  if (connected) return {};
  const Options& o = core->options;
  // libcurl knows the local port once the TCP connection stands; the handshake's limit runs
  // from the first time we see it.
  long localPort = 0;
  curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &localPort);
  auto now = Clock::now();
  if (localPort > 0 && tcpConnectedAt == Clock::time_point{}) tcpConnectedAt = now;
  Clock::time_point limit;
  if (localPort <= 0) {
    limit = hopStart + o.connectTimeout;
    if (now >= limit) return connectFailure({"dial", connectTarget(), true, "connect timeout"});
  } else {
    limit = tcpConnectedAt + o.tlsTimeout;
    if (now >= limit)
      return requestError(Failure::Timeout,
                          makeNetError({"tls", origin.hostPort(), true, "TLS handshake timeout"}));
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now) + std::chrono::milliseconds(1);
  wait = std::min(wait, left);
  return {};
}

base::Error Response::Impl::classify(CURLcode code) {
  if (ctx.done()) return contextEnded();
  std::string host = origin.hostPort();
  std::string detail = errorText[0] ? errorText : curl_easy_strerror(code);
  long tcpConnected = 0;  // see checkSetupLimits
  curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &tcpConnected);
  std::string target = connectTarget();

  switch (code) {
    case CURLE_PARTIAL_FILE:
      // The server ended the connection cleanly before the body's end: no network failure, but
      // an incomplete answer.
      if (headersDone) return base::Errorf("{}: {}", ErrBodyCutShort, detail);
      return requestError(Failure::Protocol, makeNetError({"read", host, false, detail}));
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return connectFailure({"lookup", target, false, detail});
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      if (refused) return connectFailure({"dial", target, false, refused.message()}, {refused});
      return connectFailure({"dial", target, false, detail});
    case CURLE_OPERATION_TIMEDOUT:
      if (!connected && tcpConnected <= 0) return connectFailure({"dial", target, true, detail});
      if (!connected)
        return requestError(Failure::Timeout, makeNetError({"tls", host, true, detail}));
      return requestError(Failure::Timeout, makeNetError({"read", host, true, detail}));
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return requestError(Failure::TLS, makeNetError({"tls", host, false, detail}));
    case CURLE_SEND_ERROR:
      return requestError(Failure::Protocol, makeNetError({"write", host, false, detail}));
    default:
      return requestError(Failure::Protocol, makeNetError({"read", host, false, detail}));
  }
}

// Drives the client's sendAsync exchanges on an event loop: one multi handle, and so one
// connection pool, for all of them, told by the loop which sockets are ready (libcurl's socket
// interface) instead of probing every transfer. Everything here runs on the loop's thread;
// callers only post jobs to it. The loop may be shared with other work (see Options::loop).
class HttpClient::Core::Driver {
 public:
  struct Job {
    base::Context ctx;
    Request request;
    size_t bodyLimit = 0;
    Replied done;
  };

  Driver(const Core& core, std::shared_ptr<EventLoop> loop)
      : core_(core), loop_(std::move(loop)), multi_(curl_multi_init()),
        wake_(std::make_unique<asio::steady_timer>(loop_->io())) {
    // By default libcurl keeps idle connections in proportion to the transfers in the handle at
    // the moment, which closes most of them whenever a burst ends.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(kIdleSlots));
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Driver::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Driver::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  // Ends the running exchanges as cancelled and closes every connection, on the loop's thread.
  ~Driver() {
    std::promise<void> stopped;
    asio::post(loop_->io(), [this, &stopped] {
      *alive_ = false;
      for (Transfer& t : transfers_) complete(t, t.impl->abort(t.impl->requestError(Failure::Canceled, base::Canceled)));
      transfers_.clear();
      wake_.reset();
      curl_multi_cleanup(multi_);  // closes the pooled connections through onCloseSocket
      for (CURL* easy : spare_) curl_easy_cleanup(easy);
      for (auto& [fd, w] : watches_) forget(*w);
      watches_.clear();
      stopped.set_value();
    });
    stopped.get_future().wait();
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Admitted at once when handed in on the loop itself, as the tunnel does.
  void submit(Job job) {
    asio::dispatch(loop_->io(), [this, alive = alive_, job = std::move(job)]() mutable {
      if (*alive) admit(std::move(job));
    });
  }

 private:
  struct Transfer {
    std::unique_ptr<Response::Impl> impl;
    Replied done;
  };

  // A socket libcurl asked to hear about. Sockets of our own making stay registered with the
  // loop while their connection sits idle in the pool, so reusing one costs no system call;
  // they leave when libcurl closes them.
  struct Watch {
    Watch(asio::io_context& io, curl_socket_t s) : fd(s), socket(io, s) {}
    curl_socket_t fd;
    asio::posix::stream_descriptor socket;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool reading = false;
    bool writing = false;
    bool gone = false;
  };

  static int onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    static_cast<Driver*>(self)->watch(fd, what);
    return 0;
  }
  static int onTimer(CURLM*, long ms, void* self) {
    static_cast<Driver*>(self)->setCurlTimer(ms);
    return 0;
  }
  static int onCloseSocket(void* self, curl_socket_t fd) {
    static_cast<Driver*>(self)->closeSocket(fd);
    return 0;
  }

  void watch(curl_socket_t fd, int what) {
    auto it = watches_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == watches_.end()) return;
      it->second->wanted = 0;
      // A socket libcurl made without us (its resolver's) is closed without telling us.
      if (!own_.contains(fd)) {
        forget(*it->second);
        watches_.erase(it);
      }
      return;
    }
    if (it == watches_.end()) it = watches_.emplace(fd, std::make_shared<Watch>(loop_->io(), fd)).first;
    it->second->wanted = what;
    arm(it->second);
  }

  void arm(const std::shared_ptr<Watch>& w) {
    using asio::posix::descriptor_base;
    if ((w->wanted & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->socket.async_wait(descriptor_base::wait_read, [this, alive = alive_, w](error_code ec) {
        w->reading = false;
        if (*alive && !ec && !w->gone) ready(w, CURL_POLL_IN, CURL_CSELECT_IN);
      });
    }
    if ((w->wanted & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->socket.async_wait(descriptor_base::wait_write, [this, alive = alive_, w](error_code ec) {
        w->writing = false;
        if (*alive && !ec && !w->gone) ready(w, CURL_POLL_OUT, CURL_CSELECT_OUT);
      });
    }
  }

  // The loop saw the socket ready for `kind`; libcurl acts on it if it still wants to know.
  void ready(const std::shared_ptr<Watch>& w, int kind, int event) {
    if (!(w->wanted & kind)) return;
    act(w->fd, event);
    if (!w->gone) arm(w);
  }

  // Hands the loop's descriptor back without closing the socket, which libcurl owns.
  static void forget(Watch& w) {
    w.gone = true;
    w.socket.release();
  }

  void closeSocket(curl_socket_t fd) {
    own_.erase(fd);
    auto it = watches_.find(fd);
    if (it == watches_.end()) {
      ::close(fd);
      return;
    }
    it->second->gone = true;
    error_code ignored;
    it->second->socket.close(ignored);
    watches_.erase(it);
  }

  // libcurl's next deadline. The loop's timer is moved only to an earlier time: a deadline that
  // moved later is found when the timer fires, which saves resetting the timer for most changes.
  void setCurlTimer(long ms) {
    if (ms < 0) {
      curlDeadline_ = Clock::time_point::max();
    } else if (ms == 0) {
      curlDeadline_ = Clock::time_point::max();
      // Not from inside libcurl's own call: the action runs next on the loop, once for all the
      // transfers added meanwhile.
      if (kickPending_) return;
      kickPending_ = true;
      asio::post(loop_->io(), [this, alive = alive_] {
        if (!*alive) return;
        kickPending_ = false;
        act(CURL_SOCKET_TIMEOUT, 0);
      });
    } else {
      // A millisecond more: libcurl rounds its remaining time down, and a timer that fires before
      // its deadline finds nothing due, after which libcurl would not name that deadline again.
      curlDeadline_ = Clock::now() + std::chrono::milliseconds(ms + 1);
      wakeBy(curlDeadline_);
    }
  }

  void wakeBy(Clock::time_point at) {
    if (at >= wakeAt_) return;
    wakeAt_ = at;
    wake_->expires_at(at);
    wake_->async_wait([this, alive = alive_](error_code ec) {
      if (ec || !*alive) return;
      wakeAt_ = Clock::time_point::max();
      if (Clock::now() >= curlDeadline_) {
        curlDeadline_ = Clock::time_point::max();
        act(CURL_SOCKET_TIMEOUT, 0);
      } else {
        settleAll();
        if (curlDeadline_ != Clock::time_point::max()) wakeBy(curlDeadline_);
      }
    });
  }

  void act(curl_socket_t fd, int event) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, event, &running);
    Response::Impl::markFinished(multi_);
    settleAll();
  }

  // Answers every transfer that has finished, failed its set-up limits or lost its context, and
  // sets the wake-up for the next set-up limit of the others.
  void settleAll() {
    std::vector<std::pair<Transfer, base::Error>> ended;
    auto wait = std::chrono::milliseconds::max();
    size_t running = 0;  // the transfers still running are moved to the front, in order
    for (Transfer& t : transfers_) {
      Response::Impl& impl = *t.impl;
      base::Error err;
      if (impl.finished) {
        err = impl.settle();
      } else if (impl.ctx.done()) {
        err = impl.abort(impl.contextEnded());
      } else if (base::Error late = impl.checkSetupLimits(wait)) {
        err = impl.abort(late);
      } else {
        if (&t != &transfers_[running]) transfers_[running] = std::move(t);
        ++running;
        continue;
      }
      ended.emplace_back(std::move(t), std::move(err));
    }
    transfers_.resize(running);
    if (wait != std::chrono::milliseconds::max()) wakeBy(Clock::now() + wait);
    // Answered after the list is settled: a done callback may hand in the next job.
    for (auto& [t, err] : ended) complete(t, err);
  }

  void admit(Job job) {
    auto origin = parseOrigin(job.request.url);
    if (!origin) {
      job.done(base::fail(makeRequestError({job.request.method, job.request.url, Failure::Protocol},
                                           base::Error::New("invalid URL"))));
      return;
    }
    // The core outlives every transfer (its destructor stops this driver first), so the
    // transfer refers to it without owning it.
    std::shared_ptr<const Core> core(std::shared_ptr<const Core>(), &core_);
    auto impl = std::make_unique<Response::Impl>(core, job.ctx, std::move(job.request), std::move(*origin));
    impl->multi = multi_;
    impl->spareEasy = &spare_;
    impl->ownSockets = &own_;
    impl->collectLimit = job.bodyLimit + 1;
    if (!spare_.empty()) {
      impl->easy = spare_.back();
      spare_.pop_back();
    } else {
      impl->easy = curl_easy_init();
    }
    Transfer t{std::move(impl), std::move(job.done)};
    if (base::Error err = t.impl->configure(Clock::now())) {
      complete(t, err);
      return;
    }
    curl_easy_setopt(t.impl->easy, CURLOPT_CLOSESOCKETFUNCTION, &Driver::onCloseSocket);
    curl_easy_setopt(t.impl->easy, CURLOPT_CLOSESOCKETDATA, this);
    t.impl->attach();
    t.impl->wake = t.impl->ctx.onDone([this, alive = alive_] {
      asio::post(loop_->io(), [this, alive] {
        if (*alive) settleAll();
      });
    });
    transfers_.push_back(std::move(t));
  }

  static void complete(Transfer& t, const base::Error& err) {
    Response::Impl& impl = *t.impl;
    base::Result<Reply> reply = err ? base::Result<Reply>(base::fail(err))
                                    : Reply{impl.status, std::move(impl.headers), std::move(impl.buffer)};
    t.impl.reset();
    t.done(std::move(reply));
  }

  const Core& core_;
  std::shared_ptr<EventLoop> loop_;
  CURLM* multi_;
  // Cleared on the loop when the driver stops; posted work and waits that outlive it see that.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<Transfer> transfers_;
  std::vector<CURL*> spare_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_set<curl_socket_t> own_;  // opened by onOpenSocket, closed by onCloseSocket
  std::unique_ptr<asio::steady_timer> wake_;  // destroyed on the loop, like everything here
  Clock::time_point wakeAt_ = Clock::time_point::max();
  Clock::time_point curlDeadline_ = Clock::time_point::max();
  bool kickPending_ = false;
};

HttpClient::Core::Core(Options o) : options(std::move(o)) {
  globalInit();
  share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Core::lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Core::unlock);
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::Core::~Core() {
  driver.reset();
  for (const Slot& slot : idle) close(slot);
  curl_share_cleanup(share);
}

HttpClient::Core::Driver& HttpClient::Core::asyncDriver() const {
  std::call_once(driverStarted, [this] {
    driver = std::make_unique<Driver>(*this, options.loop ? options.loop : std::make_shared<EventLoop>());
  });
  return *driver;
}

Response::Response() = default;
Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

namespace {
const std::string kNoText;
const Headers kNoHeaders;
}  // namespace

int Response::status() const { return impl_ ? impl_->status : 0; }
const std::string& Response::statusText() const { return impl_ ? impl_->statusText : kNoText; }
const Headers& Response::headers() const { return impl_ ? impl_->headers : kNoHeaders; }
int Response::httpVersion() const { return impl_ ? impl_->version : 0; }
const std::string& Response::url() const { return impl_ ? impl_->request.url : kNoText; }

base::Result<size_t> Response::read(char* buf, size_t n) {
  return readBy(buf, n, Clock::time_point::max());
}

base::Result<size_t> Response::readBy(char* buf, size_t n, Clock::time_point deadline) {
  if (!impl_ || n == 0) return 0;
  Impl& t = *impl_;
  if (t.buffered() == 0 && t.paused && !t.finished && !t.failure) {
    t.paused = false;
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
  }
  if (base::Error err = t.pump([&t] { return t.buffered() > 0; }, deadline); err && t.buffered() == 0)
    return base::fail(err);
  if (t.buffered() == 0 && !t.finished) return base::fail(ErrReadDeadline);
  size_t k = std::min(n, t.buffered());
  std::memcpy(buf, t.buffer.data() + t.bufferPos, k);
  t.bufferPos += k;
  return k;
}

base::Result<std::string> Response::readUpTo(size_t limit) {
  std::string out;
  char chunk[16 * 1024];
  while (out.size() < limit) {
    auto n = read(chunk, std::min(sizeof chunk, limit - out.size()));
    if (!n) return base::fail(n.error());
    if (*n == 0) break;
    out.append(chunk, *n);
  }
  return out;
}

void Response::discard(size_t limit) {
  char chunk[16 * 1024];
  size_t total = 0;
  while (total < limit) {
    auto n = read(chunk, std::min(sizeof chunk, limit - total));
    if (!n || *n == 0) break;
    total += *n;
  }
}

void Response::close() { impl_.reset(); }

namespace {

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request a redirect leads to: 303, and 301/302 after anything but GET or HEAD, continue as
// GET without a body; 307 and 308 repeat method and body. The headers go again as they were,
// except those that described a dropped body.
Request redirectRequest(const Request& from, int status, std::string url) {
  Request next = from;
  next.url = std::move(url);
  bool toGet = status == 303 ? from.method != "HEAD"
                             : (status == 301 || status == 302) && from.method != "GET" &&
                                   from.method != "HEAD";
  if (toGet) {
    next.method = "GET";
    next.body.clear();
    std::erase_if(next.headers, [](const Header& h) {
      return base::equalFoldASCII(h.name, "Content-Type") || base::equalFoldASCII(h.name, "Content-Length");
    });
  }
  return next;
}

}  // namespace

HttpClient::HttpClient(Options options) : core_(std::make_shared<Core>(std::move(options))) {}

const Options& HttpClient::options() const { return core_->options; }

void HttpClient::sendAsync(const base::Context& ctx, Request request, size_t bodyLimit, Replied done) const {
  core_->asyncDriver().submit({ctx, std::move(request), bodyLimit, std::move(done)});
}

base::Result<Response> HttpClient::send(const base::Context& ctx, Request request) const {
  auto started = Clock::now();
  std::vector<Request> via;
  while (true) {
    auto origin = parseOrigin(request.url);
    if (!origin)
      return base::fail(makeRequestError({request.method, request.url, Failure::Protocol},
                                         base::Error::New("invalid URL")));
    auto impl = std::make_unique<Response::Impl>(core_, ctx, request, std::move(*origin));
    if (base::Error err = impl->start(started)) return base::fail(err);
    Response response(std::move(impl));

    std::string_view location = response.header("Location");
    if (!isRedirect(response.status()) || location.empty() || !core_->options.redirects)
      return response;
    auto target = resolveReference(request.url, location);
    if (!target) return response;  // an unusable Location is the caller's to see
    Request next = redirectRequest(request, response.status(), *target);
    via.push_back(request);
    auto follow = core_->options.redirects(next, via);
    if (!follow)
      return base::fail(makeRequestError({next.method, next.url, Failure::TooManyRedirects},
                                         follow.error()));
    if (!*follow) return response;
    response.discard(2048);
    request = std::move(next);
  }
}

}  // namespace quillmar::net
