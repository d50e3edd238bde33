// Feeds arbitrary text to the one URL parser, as three lines: a URL, a reference to resolve
// against it (a redirect's Location), and a text to percent-decode.
//   - A URL that parses writes a normal form that parses to the same parts and writes itself.
//   - Its origin is the one parseOrigin gives, and libcurl, which makes the connection, reads
//     the URL as going to that same scheme, host and port.
//   - Redaction hides its user information and leaves where it goes as it was.
//   - A resolved reference is a URL in normal form; an absolute reference keeps its own origin.
//   - Percent-decoding agrees with libcurl's wherever ours accepts the text.
#include "net/url.h"

#include <curl/curl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "net/http.h"
#include "support/fuzzing.h"

namespace {

using namespace quillmar;
using fuzzing::check;

bool sameParts(const net::URL& a, const net::URL& b) {
  return a.scheme == b.scheme && a.hasAuthority == b.hasAuthority && a.userinfo == b.userinfo &&
         a.host == b.host && a.port == b.port && a.path == b.path && a.query == b.query &&
         a.fragment == b.fragment;
}

// Where the URL goes: our origin, which libcurl must read the same way.
std::optional<net::Origin> checkedOrigin(const std::string& text,
                                         const std::optional<net::URL>& u) {
  std::optional<net::Origin> origin = net::parseOrigin(text);
  bool web = u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
  check(origin.has_value() == web, "an origin is a web URL's with a host");
  if (!origin) return std::nullopt;
  check(*origin == net::Origin{u->scheme, base::lowerASCII(u->host), u->effectivePort()},
        "the origin is the URL's scheme, host and port");
  check(net::staysOnTarget(net::Request{.url = text, .target = origin}),
        "libcurl reads the URL as going to its origin");
  return origin;
}

void checkURL(const std::string& text) {
  std::optional<net::URL> u = net::parseURL(text);
  checkedOrigin(text, u);
  if (!u) return;
  std::string normal = u->String();
  std::optional<net::URL> again = net::parseURL(normal);
  check(again.has_value(), "the normal form parses");
  net::URL expected = *u;
  if (expected.hasAuthority && expected.path.empty()) expected.path = "/";
  check(sameParts(*again, expected), "the normal form has the same parts");
  check(again->String() == normal, "the normal form writes itself");

  std::string redacted = net::redactedURL(text);
  if (text.find('@') == std::string::npos)
    check(redacted == text, "text without user information stays");
  if (!u->userinfo.empty()) {
    std::optional<net::URL> r = net::parseURL(redacted);
    check(r.has_value() && r->userinfo == "***", "redaction hides the user information");
    r->userinfo = u->userinfo;
    check(sameParts(*r, *u), "redaction keeps the rest of the URL");
  }
}

void checkResolved(const std::string& base, const std::string& ref) {
  std::optional<std::string> resolved = net::resolveReference(base, ref);
  if (!resolved) return;
  std::optional<net::URL> u = net::parseURL(*resolved);
  check(u && u->String() == *resolved, "a resolved reference is a URL in normal form");
  checkedOrigin(*resolved, u);
  if (std::optional<net::URL> absolute = net::parseURL(ref)) {
    check(u->scheme == absolute->scheme && u->host == absolute->host && u->port == absolute->port,
          "an absolute reference keeps its origin");
  }
}

void checkDecoded(const std::string& text) {
  std::optional<std::string> ours = net::percentDecode(text);
  if (!ours) return;
  static CURL* curl = curl_easy_init();
  int n = 0;
  char* theirs = curl_easy_unescape(curl, text.data(), static_cast<int>(text.size()), &n);
  check(theirs && std::string(theirs, static_cast<size_t>(n)) == *ours,
        "percent-decoding agrees with libcurl");
  curl_free(theirs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> f = fuzzing::fields(fuzzing::text(data, size), 3);
  checkURL(f[0]);
  checkResolved(f[0], f[1]);
  checkDecoded(f[2]);
  return 0;
}
