/*
 * Carries out HTTP exchanges in two ways. send() works on the calling thread: it starts a transfer
 * on handles lent by the slot pool, then returns the response or loops with the request its
 * redirect leads to. sendAsync() passes the job to a driver that is created on first use. Reading
 * a response pumps its transfer until bytes are buffered, so the body advances at the reader's
 * pace. A Response without a transfer, as after close(), answers with empty values.
 */
#include "net/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "base/strings.h"
#include "net/core.h"
#include "net/driver.h"
#include "net/transfer.h"
#include "net/url.h"

namespace quillmar::net {

const base::Error ErrReadDeadline = base::Error::New("net: no data before the read deadline");
const base::Error ErrBodyCutShort = base::Error::New("net: response body cut short");

namespace {

using Clock = std::chrono::steady_clock;

void globalInit() {
  // A function-local static runs its initializer once, even when several threads build their first
  // client together.
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

// `data` picks the lock for one kind of shared data. The access mode is ignored, so readers
// exclude each other just as writers do.
void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* core) {
  static_cast<HttpClient::Core*>(core)->locks.at(data).lock();
}

void unlockShare(CURL*, curl_lock_data data, void* core) {
  static_cast<HttpClient::Core*>(core)->locks.at(data).unlock();
}

}  // namespace

// The view points into `headers` and must not outlive it. A header with an empty value looks the
// same as a missing one here; hasHeader tells them apart.
std::string_view headerValue(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (base::equalFoldASCII(h.name, name)) return h.value;
  return {};
}

bool hasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return base::equalFoldASCII(h.name, name); });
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
  // libcurl reports an IPv6 zone apart from the host; it is joined on again so that sameHost can
  // compare it.
  if (auto zone = part(CURLUPART_ZONEID, 0)) name += "%" + base::lowerASCII(*zone);
  return Origin{base::lowerASCII(*scheme), std::move(name), std::atoi(port->c_str())};
}

// Host names compare as text, IPv6 addresses as addresses: libcurl writes them in its own
// normal form.
bool sameHost(std::string_view a, std::string_view b) {
  // inet_pton rejects a zone suffix, so the text is cut at '%'; without one, the whole host is
  // parsed.
  auto address = [](std::string_view host, in6_addr& out) {
    std::string text(host.substr(0, host.find('%')));
    return inet_pton(AF_INET6, text.c_str(), &out) == 1;
  };
  auto zone = [](std::string_view host) {
    // With no '%', find gives npos, which substr would reject by throwing; the min turns that into
    // an empty zone.
    return host.substr(std::min(host.find('%'), host.size()));
  };
  // "::1" and "0:0:0:0:0:0:0:1" are equal here because their bytes are. Unless both sides parse as
  // IPv6, the text decides.
  in6_addr x{}, y{};
  if (address(a, x) && address(b, y))
    return std::memcmp(&x, &y, sizeof x) == 0 && zone(a) == zone(b);
  return a == b;
}

}  // namespace

// A URL that libcurl cannot read counts as leaving the target. The scheme read from the URL is in
// lower case, so the target's must be too.
bool staysOnTarget(const Request& request) {
  if (!request.target) return true;
  std::optional<Origin> goes = transferOrigin(request.url);
  return goes && goes->scheme == request.target->scheme && goes->port == request.target->port &&
         sameHost(goes->host, request.target->host);
}

// Expired slots are taken out under the lock but closed after it is released, so shutting down
// their connections does not hold up other threads. With no idle slot left, a new pair of handles
// is made.
HandleOwner::Handles SlotPool::lend() {
  std::vector<Slot> expired;
  Slot slot;
  {
    std::lock_guard lock(mu_);
    // Slots idle longer than the idle limit hold connections nobody should reuse.
    auto cutoff = Clock::now() - idleTimeout_;
    auto stale = std::partition(idle_.begin(), idle_.end(),
                                [&](const Slot& s) { return s.idleSince >= cutoff; });
    expired.assign(stale, idle_.end());
    idle_.erase(stale, idle_.end());
    if (!idle_.empty()) {
      slot = idle_.back();
      idle_.pop_back();
    }
  }
  for (const Slot& s : expired) close(s);
  if (!slot.easy) return {curl_easy_init(), curl_multi_init()};
  return {slot.easy, slot.multi};
}

// The reset keeps one transfer's options from reaching the next, while the multi handle goes on
// holding the connections. A missing handle or a full pool falls through to close().
void SlotPool::takeBack(CURL* easy, CURLM* multi) {
  Slot slot{easy, multi, Clock::now()};
  if (easy && multi) {
    curl_easy_reset(easy);
    std::lock_guard lock(mu_);
    if (idle_.size() < kIdleSlots) {
      idle_.push_back(slot);
      return;
    }
  }
  close(slot);
}

void SlotPool::clear() {
  std::lock_guard lock(mu_);
  for (const Slot& slot : idle_) close(slot);
  idle_.clear();
}

void SlotPool::close(const Slot& slot) {
  if (slot.easy) curl_easy_cleanup(slot.easy);
  if (slot.multi) curl_multi_cleanup(slot.multi);
}

// `pool` reads the member `options`, as `o` has already been moved from; `options` must therefore
// be initialized first. The share handle keeps `this` for its lock callbacks, so a Core must stay
// at its address.
HttpClient::Core::Core(Options o) : options(std::move(o)), pool(options.idleTimeout) {
  globalInit();
  share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lockShare);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlockShare);
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::Core::~Core() {
  // Goes first, so that running exchanges end while the rest of the core still exists.
  driver.reset();
  pool.clear();  // before the share handle its slots were attached to
  curl_share_cleanup(share);
}

HttpClient::Core::Driver& HttpClient::Core::asyncDriver() const {
  // Concurrent first callers get the same driver, and a client that uses only send() never creates
  // one.
  std::call_once(driverStarted, [this] { driver = std::make_unique<Driver>(*this, options.loop); });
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

// Buffered bytes win over an error: if 300 bytes arrived before the connection failed, they are
// handed out first, and a failure is returned only with the buffer empty. A result of 0 means the
// end of the body, unless `n` was 0 or there is no transfer.
base::Result<size_t> Response::readBy(char* buf, size_t n, Clock::time_point deadline) {
  if (!impl_ || n == 0) return 0;
  Impl& t = *impl_;
  if (t.buffered() == 0 && t.paused && !t.finished && !t.failure) {
    // Cleared before the call because curl_easy_pause may deliver data before it returns, and the
    // transfer could then be paused again.
    t.paused = false;
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
  }
  if (base::Error err = t.pump([&t] { return t.buffered() > 0; }, deadline);
      err && t.buffered() == 0)
    return base::fail(err);
  // No error, no bytes and no end leaves only the deadline. The transfer is kept, so a later read
  // can go on.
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
    // Asking for no more than the remainder keeps the limit exact: with 20000 allowed and 16384
    // read, the next read asks for 3616. An error drops what was gathered so far.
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
  // HEAD stays HEAD for every status. A POST answered with 302 becomes GET, one answered with 307
  // stays POST.
  bool toGet = status == 303 ? from.method != "HEAD"
                             : (status == 301 || status == 302) && from.method != "GET" &&
                                   from.method != "HEAD";
  if (toGet) {
    next.method = "GET";
    next.body.clear();
    std::erase_if(next.headers, [](const Header& h) {
      return base::equalFoldASCII(h.name, "Content-Type") ||
             base::equalFoldASCII(h.name, "Content-Length");
    });
  }
  return next;
}

}  // namespace

HttpClient::HttpClient(Options options) : core_(std::make_shared<Core>(std::move(options))) {}

const Options& HttpClient::options() const { return core_->options; }

void HttpClient::sendAsync(const base::Context& ctx, Request request, size_t bodyLimit,
                           Replied done) const {
  core_->asyncDriver().submit({ctx, std::move(request), bodyLimit, std::move(done)});
}

base::Result<Response> HttpClient::send(const base::Context& ctx, Request request) const {
  // Taken once, outside the loop, so every hop is measured from the same start.
  auto started = Clock::now();
  std::vector<Request> via;
  while (true) {
    auto origin = parseOrigin(request.url);
    if (!origin)
      return base::fail(makeRequestError({request.method, request.url, Failure::Protocol},
                                         base::Error::New("invalid URL")));
    auto impl =
        std::make_unique<Response::Impl>(core_, core_->pool, ctx, request, std::move(*origin));
    if (base::Error err = impl->start(started)) return base::fail(err);
    Response response(std::move(impl));

    std::string_view location = response.header("Location");
    if (!isRedirect(response.status()) || location.empty() || !core_->options.redirects)
      return response;
    auto target = resolveReference(request.url, location);
    if (!target) return response;  // an unusable Location is the caller's to see
    Request next = redirectRequest(request, response.status(), *target);
    // Added before the policy runs, so `via` has one entry at the first redirect. A policy that
    // refuses at three entries follows two redirects.
    via.push_back(request);
    auto follow = core_->options.redirects(next, via);
    if (!follow)
      return base::fail(
          makeRequestError({next.method, next.url, Failure::TooManyRedirects}, follow.error()));
    if (!*follow) return response;
    // Draining a short body lets the connection be reused; a longer one is not worth reading.
    // `response` is destroyed at the end of this pass, before the next hop asks for handles.
    response.discard(2048);
    request = std::move(next);
  }
}

}  // namespace quillmar::net
