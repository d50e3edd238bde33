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

std::optional<Origin> parseOrigin(std::string_view url) {
  Url u = parse(url);
  if (!u) return std::nullopt;
  Origin o{lower(part(u, CURLUPART_SCHEME)), lower(part(u, CURLUPART_HOST)), 0};
  if ((o.scheme != "http" && o.scheme != "https") || o.host.empty()) return std::nullopt;
  if (o.host.size() >= 2 && o.host.front() == '[' && o.host.back() == ']')
    o.host = o.host.substr(1, o.host.size() - 2);
  o.port = std::atoi(part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str());
  return o;
}

std::string Origin::hostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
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
