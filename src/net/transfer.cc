#include "net/transfer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "base/strings.h"
#include "net/core.h"
#include "net/proxy.h"

namespace quillmar::net {

namespace {

// A paused transfer holds at most this much undelivered body; the writer pauses beyond it.
constexpr size_t kBufferHigh = 64 * 1024;

// libcurl's receive buffer for a body the caller reads as a stream (exports, downloads): its
// default of 16 KiB costs a receive, a poll and a hand-off per 16 KiB, which is most of a large
// download's processor time. Collected bodies keep the default: the tunnel holds many of them.
constexpr long kStreamReceiveBuffer = 256 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

void Response::Impl::release() {
  wake.reset();
  if (multi && easy) curl_multi_remove_handle(multi, easy);
  if (easy || multi) owner.takeBack(easy, multi);
  if (headerList) curl_slist_free_all(headerList);
  easy = nullptr;
  multi = nullptr;
  headerList = nullptr;
}

void Response::Impl::finishHeaders() {
  headersDone = true;
  if (decoding && base::equalFoldASCII(headerValue(headers, "Content-Encoding"), "gzip")) {
    std::erase_if(headers, [](const Header& h) {
      return base::equalFoldASCII(h.name, "Content-Encoding") ||
             base::equalFoldASCII(h.name, "Content-Length");
    });
  }
}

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
    self->headers.push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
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
      size_t announced = std::strtoull(
          std::string(headerValue(self->headers, "Content-Length")).c_str(), nullptr, 10);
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
  if (fd != CURL_SOCKET_BAD) self->owner.opened(fd);
  return fd;
}

int Response::Impl::onConnected(void* p, char*, char*, int, int) {
  static_cast<Impl*>(p)->connected = true;
  return CURL_PREREQFUNC_OK;
}

base::Error Response::Impl::start(Clock::time_point started) {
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

base::Error Response::Impl::configure(Clock::time_point started) {
  if (!easy) return requestError(Failure::Protocol, base::Error::New("out of memory"));
  if (!staysOnTarget(request)) {
    return requestError(Failure::Protocol,
                        base::Error::New("URL leaves its target " + request.target->hostPort()));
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
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE,
                   collectLimit > 0 ? long{CURL_MAX_WRITE_SIZE} : kStreamReceiveBuffer);

  // libcurl has one limit for setting up a connection: the sum is its backstop, and pump()
  // enforces the connect and handshake limits one by one.
  bool tls = origin.scheme == "https";
  auto connectLimit = o.connectTimeout + (tls ? o.tlsTimeout : Options::Duration{0});
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectLimit.count()));
  if (o.timeout.count() > 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(started + o.timeout - Clock::now());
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
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST")
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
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

base::Error Response::Impl::settle() {
  bool cutAtLimit =
      result == CURLE_WRITE_ERROR && collectLimit > 0 && buffer.size() >= collectLimit;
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
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now) +
              std::chrono::milliseconds(1);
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

std::string Response::Impl::connectTarget() const {
  auto p = proxy.empty() ? std::nullopt : parseOrigin(proxy);
  return p ? p->hostPort() : origin.hostPort();
}

base::Error Response::Impl::connectFailure(NetError ne, std::vector<base::Error> causes) const {
  base::Error err = makeNetError(std::move(ne), std::move(causes));
  if (core->options.wrapConnectError) err = core->options.wrapConnectError(err);
  return requestError(Failure::Connect, err);
}

}  // namespace quillmar::net
