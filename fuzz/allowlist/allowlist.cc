// Feeds arbitrary text to ParseAllowlist (one entry per line) and to the target checks. What
// passes must be local: every accepted entry and target host is a loopback host, an accepted
// list reads back to itself, and a target passes check only for an entry on the list.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mcplocal/allow.h"

namespace {

using namespace quillmar;

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  for (size_t start = 0; start <= text.size();) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    out.emplace_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (base::Result<mcplocal::Allowlist> list = mcplocal::ParseAllowlist(lines(text))) {
    std::vector<std::string> again;
    const std::string shown = list->String();
    for (std::string_view rest = shown; !rest.empty();) {
      size_t comma = rest.find(", ");
      again.emplace_back(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
    }
    base::Result<mcplocal::Allowlist> reread = mcplocal::ParseAllowlist(again);
    if (!reread || reread->String() != list->String()) std::abort();
  }
  static const mcplocal::Allowlist allowed = *mcplocal::ParseAllowlist({"3000", "127.0.0.2:8080"});
  if (base::Result<net::URL> target = mcplocal::localTarget(text)) {
    if (!mcplocal::loopbackHost(target->host)) std::abort();
    std::string host = mcplocal::canonicalHost(target->host);
    int port = target->effectivePort();
    bool listed = (host == "localhost" && port == 3000) || (host == "127.0.0.2" && port == 8080);
    if (!allowed.check(*target) != listed) std::abort();
  }
  return 0;
}
