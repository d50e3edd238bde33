// The HTTP client core on libcurl. An HttpClient is built once with its limits and shared by
// value; copies share one connection pool, and every operation is safe from several threads.
// Responses hand their body out as a pull stream: nothing here reads a body unboundedly.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/errors.h"
#include "net/url.h"

namespace quillmar::net {

class EventLoop;

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The first value of `name` (compared without regard to case), or empty.
std::string_view headerValue(const Headers& headers, std::string_view name);
bool hasHeader(const Headers& headers, std::string_view name);

// "net: no data before the read deadline", from Response::readBy.
extern const base::Error ErrReadDeadline;
// "net: response body cut short", from reading a body that the server ended before its end
// (shorter than its Content-Length, or chunked without its last chunk). Not a network-level
// failure: the connection ended cleanly, the answer is incomplete.
extern const base::Error ErrBodyCutShort;

// One request: the headers go out in the given order, the body with its known length.
struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers{};
  std::string body{};
  // When set, the request is refused before it leaves unless libcurl's own reading of `url`
  // names this scheme, host and port: a second guard, behind the URL's construction, against a
  // URL that outside text has steered elsewhere. Redirects keep it.
  std::optional<Origin> target{};
};

// Whether a transfer of `request` connects where its `target` says (true without one): libcurl's
// own reading of the URL names the same scheme, host and port.
bool staysOnTarget(const Request& request);

// Called before a redirect would be followed, with the request that would be sent next and the
// requests already made in this exchange (the original first). Returns true to follow, false to
// hand the redirect response to the caller, or an error that ends the exchange.
using RedirectPolicy =
    std::function<base::Result<bool>(const Request& next, const std::vector<Request>& via)>;

// Vets the numeric address of every connection attempt before it is made; an error refuses it.
using AddressCheck = std::function<base::Error(const std::string& host, int port)>;

struct Options {
  using Duration = std::chrono::milliseconds;
  Duration timeout{0};  // overall limit of one exchange, reading the body included; 0: none
  Duration connectTimeout{std::chrono::seconds(30)};
  Duration tlsTimeout{std::chrono::seconds(10)};
  Duration idleTimeout{std::chrono::seconds(90)};  // how long an idle connection stays pooled
  std::chrono::seconds keepAlive{30};              // TCP keep-alive probe interval
  bool http1Only = false;                          // never negotiate HTTP/2
  bool insecure = false;                           // skip certificate verification entirely
  bool environmentProxy = true;                    // HTTP(S)_PROXY / NO_PROXY, either case
  AddressCheck addressCheck;                       // empty: any address
  RedirectPolicy redirects;                        // empty: never follow
  // Applied to every failure to set up a connection (to the server or its proxy) before it
  // becomes the cause of the request error; lets a domain client mark those failures.
  std::function<base::Error(base::Error)> wrapConnectError;
  std::string userAgent = "quillmar";
  // The loop sendAsync runs its exchanges on; empty: the client starts one of its own. Sharing
  // a loop with the code that hands in the requests saves a hand-off between threads.
  std::shared_ptr<EventLoop> loop;
};

// An open response. Move-only; destroying it closes the body (the connection is reused only when
// the body was read to its end).
class Response {
 public:
  struct Impl;
  Response();
  explicit Response(std::unique_ptr<Impl> impl);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const;
  const std::string& statusText() const;  // reason phrase as sent; empty over HTTP/2
  const Headers& headers() const;
  std::string_view header(std::string_view name) const { return headerValue(headers(), name); }
  int httpVersion() const;         // 1 or 2
  const std::string& url() const;  // URL of the request that produced this response

  // Reads up to `n` bytes of the body; 0 at its end.
  base::Result<size_t> read(char* buf, size_t n);
  // Like read, but when no byte has arrived by `deadline` gives up with ErrReadDeadline and
  // leaves the body readable: a watch for silence whose clock the caller restarts at will.
  base::Result<size_t> readBy(char* buf, size_t n, std::chrono::steady_clock::time_point deadline);
  // Reads the body up to `limit` bytes (fewer at its end); the rest stays unread.
  base::Result<std::string> readUpTo(size_t limit);
  // Reads and drops up to `limit` bytes so that a short body leaves its connection reusable.
  void discard(size_t limit);
  void close();

 private:
  std::unique_ptr<Impl> impl_;
};

// A whole answer, read at once by HttpClient::sendAsync.
struct Reply {
  int status = 0;
  Headers headers{};
  std::string body{};
};
using Replied = std::function<void(base::Result<Reply>)>;

class HttpClient {
 public:
  struct Core;
  explicit HttpClient(Options options = {});

  // Sends `request`, following redirects as the policy allows, and returns once the final
  // response's headers have arrived. Failures are RequestErrors (see net/errors.h). A failure
  // after the headers belongs to the body, also when it came with them: reads report it.
  base::Result<Response> send(const base::Context& ctx, Request request) const;

  // Sends `request` without a thread waiting for it. The client's event loop (Options::loop)
  // drives all such exchanges together over one connection pool, so one wake-up serves every
  // transfer that is ready. `done` runs on the loop with the answer, its body read up to
  // bodyLimit + 1 bytes (one byte more than the limit tells that the body was longer), or with
  // the failure; it holds up the loop while it runs, and must not destroy the client's last copy.
  // Redirects are never followed: a redirect is the reply. ctx is kept until done has run.
  // Destroying the client's last copy ends the exchanges still running as cancelled.
  void sendAsync(const base::Context& ctx, Request request, size_t bodyLimit, Replied done) const;

  const Options& options() const;

 private:
  std::shared_ptr<const Core> core_;
};

// The proxy URL the environment selects for `url` ("" for a direct connection), by the usual
// rules: HTTPS_PROXY for https, HTTP_PROXY for http, upper case before lower case, NO_PROXY
// entries (hosts, domain suffixes, host:port, IPs, CIDR ranges, "*") excluded, and localhost and
// loopback addresses never proxied.
std::string proxyFor(std::string_view url);

}  // namespace quillmar::net
