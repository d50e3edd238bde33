// One hop of an exchange (Response::Impl): an easy handle on a multi handle, its options, the
// callbacks that fill in the response, and the classification of its failures. Internal to net:
// HttpClient::send runs it in place on a slot of the client's pool, the driver (net/driver.h)
// runs many of them on an event loop for sendAsync.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/errors.h"
#include "net/http.h"
#include "net/url.h"

namespace quillmar::net {

// Who owns the libcurl handles a transfer runs on and lends them to it for its time: the pool of
// idle slots for a blocking send, the driver for sendAsync.
class HandleOwner {
 public:
  struct Handles {
    CURL* easy = nullptr;  // null when libcurl could not make one
    CURLM* multi = nullptr;
  };
  virtual Handles lend() = 0;
  // Takes back what lend() gave, the easy handle no longer on the multi handle.
  virtual void takeBack(CURL* easy, CURLM* multi) = 0;
  // Hears of every socket the transfer opens for a connection.
  virtual void opened(curl_socket_t fd) = 0;

 protected:
  ~HandleOwner() = default;
};

// Run in place by a blocking send, the easy handle has a multi handle of its own, so that a
// cancellation can wake the wait at once through curl_multi_wakeup; on the driver it shares the
// driver's.
struct Response::Impl {
  using Clock = std::chrono::steady_clock;

  // Borrows its handles from `owner`, which outlives the transfer.
  Impl(std::shared_ptr<const HttpClient::Core> c, HandleOwner& h, base::Context x, Request r,
       Origin o)
      : core(std::move(c)),
        owner(h),
        ctx(std::move(x)),
        request(std::move(r)),
        origin(std::move(o)) {
    HandleOwner::Handles lent = owner.lend();
    easy = lent.easy;
    multi = lent.multi;
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { release(); }

  // Held by a blocking send's response, which may outlive every copy of the client; the
  // driver's transfers end before the core does and hold it without owning it.
  std::shared_ptr<const HttpClient::Core> core;
  HandleOwner& owner;
  base::Context ctx;
  Request request;
  Origin origin;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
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

  size_t buffered() const { return buffer.size() - bufferPos; }

  // Runs the transfer in place, on its own multi handle, until the response's headers are in.
  base::Error start(Clock::time_point started);
  // Sets every option of the transfer on its easy handle; `started` begins the exchange's
  // overall limit.
  base::Error configure(Clock::time_point started);
  void attach();  // adds the transfer to its multi handle
  // Marks the transfers of `multi` that libcurl reports done with their result.
  static void markFinished(CURLM* multi);
  // Drives the transfer until `until` holds, the transfer ends, or the context does; at
  // `giveUpAt` it returns without an error and leaves the transfer as it is.
  base::Error pump(const std::function<bool()>& until,
                   Clock::time_point giveUpAt = Clock::time_point::max());
  // The failure of a finished transfer, if any. A collected body cut at its limit is no failure.
  base::Error settle();
  // Ends the transfer with `err`, its handles back with their owner at once.
  base::Error abort(base::Error err);
  // libcurl bounds connection set-up as a whole; the connect and the TLS handshake each get
  // their own limit here. Shortens `wait` to the next of those limits.
  base::Error checkSetupLimits(std::chrono::milliseconds& wait);
  base::Error contextEnded() const {
    base::Error err = ctx.err();
    return requestError(
        base::is(err, base::DeadlineExceeded) ? Failure::Timeout : Failure::Canceled, err);
  }
  base::Error requestError(Failure kind, base::Error cause) const {
    return makeRequestError(RequestError{request.method, request.url, kind}, std::move(cause));
  }

 private:
  // Takes the transfer off its multi handle and gives the handles back to their owner.
  void release();
  static size_t onHeader(char* data, size_t size, size_t n, void* p);
  static size_t onBody(char* data, size_t size, size_t n, void* p);
  static curl_socket_t onOpenSocket(void* p, curlsocktype purpose, curl_sockaddr* addr);
  static int onConnected(void* p, char*, char*, int, int);

  // The caller sees the body decompressed, so the headers describing the compressed one go.
  void finishHeaders();
  // Where connections go: the proxy when there is one, else the server.
  std::string connectTarget() const;
  base::Error connectFailure(NetError ne, std::vector<base::Error> causes = {}) const;
  base::Error classify(CURLcode code);
};

}  // namespace quillmar::net
