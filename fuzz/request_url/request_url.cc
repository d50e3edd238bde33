// Builds the URL of a delivery from five lines: target, strip prefix, add prefix, path, query.
// Whatever they hold, the request either keeps the target's scheme, host and port, as our
// parser and as libcurl read the URL, or it is refused.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/http.h"
#include "net/url.h"
#include "targetnet/request.h"
#include "tunnelclient/forward.h"

namespace {

using namespace quillmar;

std::vector<std::string> fields(std::string_view text, size_t count) {
  std::vector<std::string> out;
  while (out.size() + 1 < count) {
    size_t lf = text.find('\n');
    if (lf == std::string_view::npos) break;
    out.emplace_back(text.substr(0, lf));
    text.remove_prefix(lf + 1);
  }
  out.emplace_back(text);
  out.resize(count);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> f = fields(std::string_view(reinterpret_cast<const char*>(data), size), 5);
  std::optional<net::Origin> origin = net::parseOrigin(f[0]);
  std::optional<net::URL> target = net::parseURL(f[0]);
  if (!origin || !target) return 0;
  tunnelclient::Options options{.Strip = f[1], .Add = f[2]};
  if (tunnelclient::checkPrefixes(options)) return 0;
  base::Result<net::Request> request =
      targetnet::newRequest(*target, "GET", tunnelclient::applyPrefixes(f[3], options), f[4]);
  if (!request) return 0;
  if (request->target != origin) std::abort();
  if (net::parseOrigin(request->url) != origin) std::abort();
  if (!net::staysOnTarget(*request)) std::abort();
  return 0;
}
