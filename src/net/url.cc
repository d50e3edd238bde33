#include "net/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace quillmar::net {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

Url parse(std::string_view text) {
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK)
    return nullptr;
  return u;
}

std::string part(const Url& u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (!u || curl_url_get(u.get(), which, &out, flags) != CURLUE_OK) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

bool validURL(std::string_view url) {
  Url u = parse(url);
  std::string scheme = lower(part(u, CURLUPART_SCHEME));
  return (scheme == "http" || scheme == "https") && !part(u, CURLUPART_HOST).empty();
}

std::string urlScheme(std::string_view url) { return lower(part(parse(url), CURLUPART_SCHEME)); }

std::string urlHost(std::string_view url) {
  std::string host = lower(part(parse(url), CURLUPART_HOST));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host;
}

int urlPort(std::string_view url) {
  std::string port = part(parse(url), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return port.empty() ? 0 : std::atoi(port.c_str());
}

std::string urlHostPort(std::string_view url) {
  std::string host = urlHost(url);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(urlPort(url));
}

std::optional<std::string> resolveReference(std::string_view base, std::string_view ref) {
  Url u = parse(base);
  if (!u) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(ref).c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  std::string out = part(u, CURLUPART_URL);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace quillmar::net
