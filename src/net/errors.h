// Failures of the HTTP client core, kept as payloads so callers can tell them apart through any
// amount of wrapping: base::as<NetError>(err), base::as<RequestError>(err).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quillmar::net {

// What went wrong with one request, as far as a caller needs to decide what to do next.
enum class Failure {
  Connect,   // no connection to the server or proxy (refused, unresolvable, connect time-out,
             // refused address)
  Timeout,   // a time limit expired after the connection was made (overall, TLS, read) or the
             // context's deadline passed
  Canceled,  // the request's context was cancelled
  TLS,       // the TLS handshake or certificate check failed
  TooManyRedirects,  // the redirect policy refused to go on
  Protocol,  // anything else on an established connection (reset, bad framing, read or write
             // failure)
};

// A network-level failure: name resolution, connecting, the TLS handshake, reading or writing
// on a connection. `Op` is "lookup", "dial", "tls", "read" or "write"; a connect time-out is a
// "dial" that is also a time-out.
struct NetError {
  std::string Op;
  std::string Addr;  // host:port (or host for "lookup"); may be empty when unknown
  bool Timeout = false;
  std::string Detail;  // libcurl's own text for the failure

  bool timeout() const { return Timeout; }
  std::string message() const;
};

// The error of the HTTP client for one request: it names the method and URL and keeps the
// underlying failure (a NetError, the context's Canceled/DeadlineExceeded, the redirect
// policy's error, ...) as its cause. Message: `Get "https://host/path": <cause message>`, the
// URL without its user information (see redactedURL).
struct RequestError {
  std::string Method;
  std::string URL;
  Failure Kind = Failure::Protocol;

  bool timeout() const { return Kind == Failure::Timeout; }
};

// Builders; the returned Error carries the payload and keeps `causes` for is()/as().
base::Error makeNetError(NetError e, std::vector<base::Error> causes = {});
base::Error makeRequestError(RequestError e, base::Error cause);

// The first RequestError in the cause tree, or nullptr if there is none.
const RequestError* requestError(const base::Error& err);

// True when the cause tree holds a time-out: a NetError reporting one, a RequestError of kind
// Timeout, or the context's DeadlineExceeded.
bool isTimeout(const base::Error& err);

}  // namespace quillmar::net
