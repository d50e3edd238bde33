// Helpers shared by the commands that work on the account: the client with the account token,
// the endpoint the user meant, and JSON output.
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "apiclient/paths.h"
#include "base/output.h"
#include "base/printf.h"
#include "base/strings.h"
#include "net/url.h"
#include "quillmar/account.h"
#include "quillmar/origin.h"
#include "reasons/reasons.h"

namespace quillmar::app {

namespace {

// The decoded path of `text` when it is a URL with a host (any scheme), else nothing. A path
// that does not decode has no segments to find a token in.
std::optional<std::string> pathOfURLWithHost(std::string_view text) {
  std::optional<net::URL> u = net::parseURL(text);
  // Nothing here makes tokenFromText take the text as a bare token; the empty path below makes it
  // refuse the text instead.
  if (!u || u->host.empty()) return std::nullopt;
  return net::percentDecode(u->path).value_or(std::string());
}

// The views point into the caller's text, which must outlive them. Outer slashes are dropped,
// inner empty segments stay: "/a//b/" gives "a", "" and "b".
std::vector<std::string_view> pathSegments(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string_view> segments;
  // Without this return the loop would add one empty segment for an empty path.
  if (path.empty()) return segments;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    // For the last segment `slash` is npos, so the length is larger than what is left and substr
    // stops at the end.
    segments.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

// The token inside a non-empty, trimmed text the user typed.
base::Result<std::string> tokenFromText(std::string_view text) {
  std::optional<std::string> path = pathOfURLWithHost(text);
  if (!path) return std::string(text);
  std::vector<std::string_view> segments = pathSegments(*path);
  // Segments after the token are ignored: a path "/t/abc/hook" gives "abc".
  if (segments.size() >= 2 && segments[0] == "t") return std::string(segments[1]);
  return base::fail(base::Error::New(base::formatf("не похоже на адрес приёма: %s", text)));
}

}  // namespace

void writeOut(std::string_view text) { base::writeStdout(text); }

std::string requestsCount(int64_t n) {
  // The last two digits override the last one for the teens: 21 gives "запрос" but 11 and 111
  // "запросов"; 22 gives "запроса" but 12 to 14 "запросов".
  int64_t mod10 = n % 10, mod100 = n % 100;
  std::string_view noun = "запросов";
  if (mod10 == 1 && mod100 != 11) {
    noun = "запрос";
  } else if (mod10 >= 2 && mod10 <= 4 && (mod100 < 12 || mod100 > 14)) {
    noun = "запроса";
  }
  return std::to_string(n) + " " + std::string(noun);
}

std::string tokenFromEnvironment() {
  const char* env = std::getenv("QUILLMAR_TOKEN");
  // getenv gives null for an unset variable, and a string view must not be built from null.
  return std::string(trimSpace(env ? env : ""));
}

std::string envOrSavedToken(const clientconfig::Config& cfg) {
  std::string token = tokenFromEnvironment();
  // A variable holding nothing but white space is empty after trimming, so the saved token is used
  // then too.
  return token.empty() ? cfg.Token : token;
}

void serverFlag(cli::FlagSet& fs, std::string& server) {
  fs.stringVar(server, "server", "", "адрес сервиса (по умолчанию из конфига)");
}

base::Result<apiclient::Client> authedClient(std::string_view serverFlag) {
  auto cfg = loadConfig(serverFlag);
  if (!cfg) return base::fail(cfg.error());
  std::string token = envOrSavedToken(*cfg);
  if (token.empty()) return base::fail(base::Error::New(reasons::Format("msg.login.required")));
  return apiclient::New(cfg->Server, std::move(token));
}

base::Result<std::string> endpointToken(const base::Context& ctx, const apiclient::Client& client,
                                        std::string_view text) {
  text = trimSpace(text);
  // A given text is resolved without a request, so a token the account does not have is not
  // noticed here.
  if (!text.empty()) return tokenFromText(text);
  apiclient::EndpointList list;
  if (base::Error err = client.getJSON(ctx, apiclient::paths::Endpoints, list)) {
    return base::fail(err);
  }
  std::span<const apiclient::Endpoint> items = json::elements(list.Items);
  if (items.empty()) {
    return base::fail(base::Error::New(reasons::Format("msg.endpoints.none")));
  }
  if (items.size() > 1) {
    return base::fail(
        base::Errorf("{}; адреса аккаунта — quillmar endpoints", errEndpointRequired()));
  }
  return items.front().Token;
}

std::string completeIngestURL(std::string_view origin, std::string_view url) {
  // Plain joining: the origin must not end in a slash, or "/t/abc" would follow a double one.
  if (url.starts_with('/')) return std::string(origin) + std::string(url);
  return std::string(url);
}

base::Status printJSONText(std::string_view json) {
  std::string line(json);
  line += '\n';
  base::writeStdout(line);
  return {};
}

}  // namespace quillmar::app
