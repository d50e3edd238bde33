/*
 * Builds and sends the calls to the service and reads their answers. Every call goes through open,
 * which turns a failed exchange or a status outside 2xx into an error and hands a 2xx response on
 * still open. Whoever receives that response has to finish it: readJSON and Download read and
 * close it, and a call without an answer record discards it. Size limits are tested by asking for
 * one byte more than is allowed.
 */
#include "apiclient/client.h"

#include <charconv>

#include "net/servernet.h"
#include "net/url.h"

namespace quillmar::apiclient {

namespace {

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Retry-After as whole seconds; a date, a fraction or anything else counts as absent.
int64_t retryAfterSeconds(std::string_view header) {
  std::string_view text = trimSpaces(header);
  int64_t n = 0;
  // from_chars skips no spaces and must reach the end of the text: "30" gives 30, "1.5" stops at
  // the point and gives 0, and a date fails at its first letter. A number too large for int64_t
  // also gives 0.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return 0;
  return n;
}

// The first JSON value of `text`: what follows it does not matter for an error body.
std::optional<json::Value> firstValue(std::string_view text) {
  auto v = json::parse(text);
  if (v) return std::move(*v);
  const auto* syntax = base::as<json::SyntaxError>(v.error());
  // The error's offset serves as the end of a shorter text to try. Offset 0 would leave nothing to
  // parse, and one at or past the end would only repeat the failed parse.
  if (!syntax || syntax->offset == 0 || syntax->offset >= text.size()) return std::nullopt;
  auto prefix = json::parse(text.substr(0, syntax->offset));
  if (!prefix) return std::nullopt;
  return std::move(*prefix);
}

}  // namespace

APIError apiError(net::Response& response, int64_t maxErrorBytes) {
  APIError e;
  e.Status = response.status();
  e.RetryAfter = retryAfterSeconds(response.header("Retry-After"));
  // A negative limit is raised to 0 first, as the cast would turn it into a huge size.
  if (auto body = response.readUpTo(static_cast<size_t>(std::max<int64_t>(maxErrorBytes, 0)))) {
    ErrorBody fields;
    // The fields are copied only after the whole record has decoded, so a failure midway leaves
    // Reason and Interval at their defaults.
    if (auto v = firstValue(*body); v && !json::decodeValue(*v, fields)) {
      e.Reason = fields.Reason;
      e.Interval = fields.Interval;
    }
  }
  response.close();
  return e;
}

// The two HTTP clients differ only in their time limit: RequestTimeout for ordinary calls, a zero
// duration for the long ones.
Client::Client(std::string server, std::string token, const settings::Values& s)
    : server_(std::move(server)),
      token_(std::move(token)),
      http_(servernet::Client(s.RequestTimeout, false, s)),
      stream_(servernet::Client(base::Duration::zero(), false, s)),
      settings_(s) {}

Client New(std::string_view origin, std::string token) {
  return New(origin, std::move(token), settings::get());
}

Client New(std::string_view origin, std::string token, const settings::Values& s) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return Client(std::string(origin), std::move(token), s);
}

base::Result<net::Response> Client::Do(const base::Context& ctx, const net::HttpClient& http,
                                       std::string_view path) const {
  return open(ctx, http, "GET", path, std::nullopt);
}

base::Result<net::Response> Client::open(const base::Context& ctx, const net::HttpClient& http,
                                         std::string_view method, std::string_view path,
                                         std::optional<std::string> jsonBody) const {
  net::Request req{std::string(method), server_ + std::string(path), {}, ""};
  // A request that cannot even be built is not a failure to reach the service.
  if (!net::validURL(req.url))
    return base::fail(base::Errorf("parse \"{}\": invalid URL", req.url));
  // With an empty token the header is left out altogether, rather than sent as a bare "Bearer ".
  if (!token_.empty()) req.headers.push_back({"Authorization", "Bearer " + token_});
  if (jsonBody) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(*jsonBody);
  }
  auto r = http.send(ctx, std::move(req));
  // Both errors are wrapped, so a caller can test for the sentinel and also for the cause, such as
  // a cancellation.
  if (!r) return base::fail(base::Errorf("{}: {}", ErrServerUnreachable, r.error()));
  if (r->status() >= 200 && r->status() <= 299) return r;
  return base::fail(makeAPIError(apiError(*r, settings_.MaxErrorBytes)));
}

base::Result<std::string> Client::readJSON(net::Response& body, std::string_view path) const {
  // A configured limit below 1 falls back to the default of a fresh Values.
  int64_t limit =
      settings_.MaxJSONBytes >= 1 ? settings_.MaxJSONBytes : settings::Values{}.MaxJSONBytes;
  // With a limit of 64 up to 65 bytes are read: 64 fit, and a 65th proves the body too large
  // without reading the rest.
  auto text = body.readUpTo(static_cast<size_t>(limit) + 1);
  body.close();
  if (!text) return base::fail(base::Errorf("apiclient: read {}: {}", path, text.error()));
  if (static_cast<int64_t>(text->size()) > limit)
    return base::fail(base::Errorf("{}: {} exceeds {} bytes", ErrResponseTooLarge, path, limit));
  return text;
}

base::Result<Page> Client::Requests(const base::Context& ctx, std::string_view endpointToken,
                                    int64_t before, int64_t limit) const {
  Page page;
  if (base::Error err = getJSON(ctx, paths::requests(endpointToken, before, limit), page))
    return base::fail(err);
  return page;
}

base::Result<apiclient::Request> Client::Request(const base::Context& ctx,
                                                 std::string_view endpointToken, int64_t id) const {
  apiclient::Request r;
  if (base::Error err = getJSON(ctx, paths::request(endpointToken, id), r)) return base::fail(err);
  return r;
}

base::Status Client::DeleteEndpoint(const base::Context& ctx,
                                    std::string_view endpointToken) const {
  // One None serves as both arguments: no body or Content-Type is sent, and the answer is
  // discarded instead of decoded.
  None none;
  return send(ctx, http_, "DELETE", paths::endpoint(endpointToken), none, none);
}

base::Result<std::string> Client::Download(const base::Context& ctx, std::string_view path,
                                           int64_t limit, const DownloadProgress& progress) const {
  net::HttpClient client = servernet::Client(settings_.DownloadTimeout, false, settings_);
  auto r = Do(ctx, client, path);
  if (!r) return base::fail(r.error());
  size_t cap = static_cast<size_t>(std::max<int64_t>(limit, 0));
  // The announced length is used for progress alone. The cap is held against the bytes that
  // arrive, so a wrong header cannot widen it.
  int64_t total = -1;
  if (std::string_view length = r->header("Content-Length"); !length.empty()) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    if (ec == std::errc() && end == length.data() + length.size()) total = n;
  }
  // One byte past the cap tells a body that is too large from one that fits exactly.
  std::string data;
  // Pieces are at most 256 KiB, and smaller when the cap is: a cap of 99 needs only 100 bytes.
  std::string piece(std::min<size_t>(cap + 1, 256 << 10), '\0');
  while (data.size() <= cap) {
    // Asks for no more than is left up to cap + 1: with a cap of 99 and 60 bytes held, at most 40.
    auto n = r->read(piece.data(), std::min(piece.size(), cap + 1 - data.size()));
    if (!n) {
      r->close();
      return base::fail(base::Errorf("apiclient: download {}: {}", path, n.error()));
    }
    if (*n == 0) break;
    data.append(piece.data(), *n);
    if (progress) progress(static_cast<int64_t>(data.size()), total);
  }
  r->close();
  if (data.size() > cap)
    return base::fail(
        base::Errorf("{}: {} is larger than {} bytes", ErrResponseTooLarge, path, limit));
  return data;
}

}  // namespace quillmar::apiclient
