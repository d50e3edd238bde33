/*
 * Builds the HTTP clients for the service from a timeout and the settings, and supplies the hook
 * that marks connection failures. The client's transfers pass a connect error through
 * makeConnectError, so callers can find ErrConnect among its causes.
 */
#include "net/servernet.h"

#include "net/httppolicy.h"

namespace quillmar::servernet {

const base::Error ErrConnect = base::Error::New("servernet: connection to the service failed");

base::Error makeConnectError(base::Error underlying) {
  // Copied first, because the call below moves `underlying` into the cause list.
  std::string msg = underlying.message();
  return base::Error::With(connectError{}, std::move(msg), {ErrConnect, std::move(underlying)});
}

namespace {
std::chrono::milliseconds ms(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}
}  // namespace

net::HttpClient Client(base::Duration timeout, bool http1Only) {
  return Client(timeout, http1Only, settings::get());
}

net::HttpClient Client(base::Duration timeout, bool http1Only, const settings::Values& s) {
  net::Options o;
  o.timeout = ms(timeout);
  o.connectTimeout = ms(s.ServerDialTimeout);
  o.tlsTimeout = ms(s.ServerTLSTimeout);
  o.idleTimeout = ms(s.ServerIdleTimeout);
  o.keepAlive = std::chrono::seconds(30);
  o.http1Only = http1Only;
  o.redirects = httppolicy::Redirects(static_cast<int>(s.MaxRedirects));
  o.wrapConnectError = makeConnectError;
  return net::HttpClient(std::move(o));
}

}  // namespace quillmar::servernet
