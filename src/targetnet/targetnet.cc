/*
 * Sets up HTTP clients for local targets and turns their failures into reason codes. Both Client
 * overloads get their limits through ClientOptions; the one without settings takes the
 * process-wide values at the time of the call, so init() must have run by then for the environment
 * to count. Reason works on the error tree such a client returns and depends on the order of its
 * tests.
 */
#include "targetnet/targetnet.h"

#include <arpa/inet.h>

#include <cstring>

#include "net/errors.h"
#include "net/httppolicy.h"

namespace quillmar::targetnet {

const base::Error ErrNonLoopback =
    base::Error::New("targetnet: connection to a non-loopback address refused");

namespace {

std::chrono::milliseconds millis(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

bool isLoopbackAddress(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // A mapped address, ::ffff:a.b.c.d, keeps its IPv4 octets in bytes 12 to 15, so byte 12 is the
  // one to compare with 127.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// Whether any network failure in the tree happened while setting up the connection.
bool isDialFailure(const base::Error& err) {
  if (!err) return false;
  if (const auto* n = err.payload<net::NetError>(); n && n->Op == "dial") return true;
  for (const base::Error& cause : err.causes()) {
    if (isDialFailure(cause)) return true;
  }
  return false;
}

}  // namespace

base::Error checkLoopback(const std::string& host, int) {
  if (isLoopbackAddress(host)) return {};
  return ErrNonLoopback;
}

net::HttpClient Client(base::Duration timeout, int redirectLimit, bool insecure,
                       bool loopbackOnly) {
  return Client(timeout, redirectLimit, insecure, loopbackOnly, settings::get());
}

net::HttpClient Client(base::Duration timeout, int redirectLimit, bool insecure, bool loopbackOnly,
                       const settings::Values& settings) {
  return net::HttpClient(ClientOptions(timeout, redirectLimit, insecure, loopbackOnly, settings));
}

net::Options ClientOptions(base::Duration timeout, int redirectLimit, bool insecure,
                           bool loopbackOnly, const settings::Values& settings) {
  net::Options o;
  o.timeout = millis(timeout);
  o.connectTimeout = millis(settings.TargetDialTimeout);
  o.tlsTimeout = millis(settings.TargetTLSTimeout);
  o.idleTimeout = millis(settings.TargetIdleTimeout);
  o.insecure = insecure;
  o.environmentProxy = !loopbackOnly;
  // The check gets the resolved address, not the name, so a name that resolves elsewhere is
  // caught.
  if (loopbackOnly) o.addressCheck = checkLoopback;
  o.redirects = httppolicy::Redirects(redirectLimit);
  return o;
}

std::string Reason(const base::Error& err) {
  // One error tree can match several rules. Cancelling during a connect leaves both causes in it
  // and must count as cancelled; a connect that ran into the deadline must count as unreachable,
  // so the dial test comes before the time-out tests.
  if (base::is(err, base::Canceled)) return "target.cancelled";
  if (isDialFailure(err)) return "target.unreachable";
  if (base::is(err, base::DeadlineExceeded)) return "target.timeout";
  if (net::isTimeout(err)) return "target.timeout";
  return "target.unreachable";
}

}  // namespace quillmar::targetnet
