// Builds the URL of a delivery from five lines: target, strip prefix, add prefix, path, query.
// Whatever they hold, the request either keeps the target's scheme, host and port, as our
// parser and as libcurl read the URL, or it is refused.
#include <cstdint>
#include <string>
#include <vector>

#include "net/http.h"
#include "net/url.h"
#include "support/fuzzing.h"
#include "targetnet/request.h"
#include "tunnelclient/forward.h"

using namespace quillmar;
using fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> f = fuzzing::fields(fuzzing::text(data, size), 5);
  std::optional<net::Origin> origin = net::parseOrigin(f[0]);
  std::optional<net::URL> target = net::parseURL(f[0]);
  if (!origin || !target) return 0;
  tunnelclient::Options options{.Strip = f[1], .Add = f[2]};
  if (tunnelclient::checkPrefixes(options)) return 0;
  base::Result<net::Request> request =
      targetnet::newRequest(*target, "GET", tunnelclient::applyPrefixes(f[3], options), f[4]);
  if (!request) return 0;
  check(request->target == origin, "the request keeps the target's origin");
  check(net::parseOrigin(request->url) == origin, "the request URL names the target's origin");
  check(net::staysOnTarget(*request), "libcurl reads the request URL as the target's origin");
  return 0;
}
