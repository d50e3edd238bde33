#include "net/servernet.h"

#include "net/httppolicy.h"

namespace quillmar::servernet {

const base::Error ErrConnect = base::Error::New("servernet: connection to the service failed");

base::Error makeConnectError(base::Error underlying) {
  std::string msg = underlying.message();
  return base::Error::With(connectError{}, std::move(msg), {ErrConnect, std::move(underlying)});
}

net::HttpClient Client(std::chrono::milliseconds timeout, bool http1Only, const Limits& limits) {
  net::Options o;
  o.timeout = timeout;
  o.connectTimeout = limits.dial;
  o.tlsTimeout = limits.tls;
  o.idleTimeout = limits.idle;
  o.keepAlive = std::chrono::seconds(30);
  o.http1Only = http1Only;
  o.redirects = httppolicy::Redirects(limits.maxRedirects);
  o.wrapConnectError = makeConnectError;
  return net::HttpClient(std::move(o));
}

}  // namespace quillmar::servernet
