#include "tunnelclient/forward.h"

#include <time.h>

#include <algorithm>
#include <cctype>

#include "base/duration.h"
#include "base/quote.h"
#include "base/strings.h"
#include "settings/settings.h"
#include "targetnet/targetnet.h"
#include "termsafe/termsafe.h"

namespace quillmar::tunnelclient {

namespace {

std::string_view trimOneSlash(std::string_view s) {
  if (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool validMethod(std::string_view m) {
  return !m.empty() && std::all_of(m.begin(), m.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// "content-type" -> "Content-Type"; a name with characters outside the token set is kept as is.
std::string canonicalName(std::string_view name) {
  std::string out(name);
  if (!std::all_of(out.begin(), out.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); })) {
    return out;
  }
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

namespace {

// Percent-encodes what cannot stand in a URL path; the path is taken as unescaped text.
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescapePath(std::string_view path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && hexValue(path[i + 1]) >= 0 && hexValue(path[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(path[i + 1]) * 16 + hexValue(path[i + 2]));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

// The target URL split where the request path goes: "scheme://authority" and its path.
struct TargetParts {
  std::string origin;
  std::string path;  // unescaped
};

TargetParts splitTarget(std::string_view target) {
  size_t authority = target.find("://");
  authority = authority == std::string_view::npos ? 0 : authority + 3;
  size_t pathAt = target.find_first_of("/?#", authority);
  if (pathAt == std::string_view::npos) return {std::string(target), ""};
  size_t pathEnd = target.find_first_of("?#", pathAt);
  std::string_view path = target.substr(pathAt, pathEnd == std::string_view::npos ? std::string_view::npos : pathEnd - pathAt);
  return {std::string(target.substr(0, pathAt)), unescapePath(path)};
}

}  // namespace

std::string requestURL(std::string_view target, const std::string& path, const std::string& query) {
  TargetParts t = splitTarget(target);
  std::string full = t.path.empty() || t.path == "/" ? path : std::string(trimOneSlash(t.path)) + path;
  std::string url = t.origin + escapePath(full);
  if (!query.empty()) url += "?" + query;
  return url;
}

namespace {

base::Duration deliveryLimit(const Options& options) {
  if (options.TargetTimeout > base::Duration::zero()) return options.TargetTimeout;
  base::Duration limit = std::chrono::seconds(30) - settings::get().TunnelTimeoutMargin;
  return limit > base::Duration::zero() ? limit : std::chrono::seconds(15);
}

// Headers only the HTTP client writes: the body's length decides the framing.
bool clientOwned(std::string_view name) {
  return base::equalFoldASCII(name, "Content-Length") || base::equalFoldASCII(name, "Transfer-Encoding") || base::equalFoldASCII(name, "Trailer");
}

net::Headers requestHeaders(const wire::Frame& request, const Options& options) {
  net::Headers headers;
  std::string host;
  for (const wire::Pair& p : request.Headers) {
    if (base::equalFoldASCII(p.Name, "Host")) {
      host = p.Value;
    } else {
      headers.push_back({canonicalName(p.Name), p.Value});
    }
  }
  for (const auto& [name, value] : options.Rewrite) {
    if (base::equalFoldASCII(name, "Host")) {
      host = value;
      continue;
    }
    std::string canonical = canonicalName(name);
    std::erase_if(headers, [&](const net::Header& h) { return h.name == canonical; });
    headers.push_back({canonical, value});
  }
  std::erase_if(headers, [](const net::Header& h) { return clientOwned(h.name); });
  if (!host.empty()) headers.push_back({"Host", host});
  return headers;
}

wire::Frame errorFrame(std::string deliveryID, std::string reason, std::string message) {
  return {.Type = "error", .DeliveryID = std::move(deliveryID), .Reason = std::move(reason), .Message = std::move(message)};
}

// The frame for the target's answer (or the failure to get it).
wire::Frame answerFrame(std::string deliveryID, base::Result<net::Reply> reply, int64_t bodyMax) {
  if (!reply) return errorFrame(std::move(deliveryID), targetnet::Reason(reply.error()), reply.error().message());
  if (reply->body.size() > static_cast<size_t>(bodyMax)) {
    return errorFrame(std::move(deliveryID), "target.body_too_large", fmt::format("target body exceeds {} bytes", bodyMax));
  }
  wire::Frame answer{.Type = "response", .DeliveryID = std::move(deliveryID), .Status = reply->status};
  for (net::Header& h : reply->headers) {
    // The body travels whole; how the target framed it is no longer true.
    if (base::equalFoldASCII(h.name, "Transfer-Encoding")) continue;
    answer.Headers.push_back({canonicalName(h.name), std::move(h.value)});
  }
  answer.Body = std::move(reply->body);
  return answer;
}

std::string deliveredPath(const wire::Frame& request) {
  return request.Query.empty() ? request.Path : request.Path + "?" + request.Query;
}

// %-7s: pads with spaces to seven characters, counting UTF-8 characters, never cuts.
std::string padRight(std::string s, size_t width) {
  size_t chars = std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  if (chars < width) s.append(width - chars, ' ');
  return s;
}

std::string localTimeOfDay() {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char text[16];
  strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

}  // namespace

std::string applyPrefixes(std::string_view path, const Options& options) {
  std::string_view rest = path;
  std::string_view strip = trimOneSlash(options.Strip);
  if (!strip.empty()) {
    if (path == strip) {
      rest = "/";
    } else if (path.starts_with(strip) && path.substr(strip.size()).starts_with('/')) {
      rest = path.substr(strip.size());
    }
  }
  std::string out(trimOneSlash(options.Add));
  out.append(rest);
  return out;
}

void forward(const base::Context& serving, std::string_view target, const net::HttpClient& client,
             const Options& options, const wire::Frame& request, Answered answered) {
  std::string method = request.Method.empty() ? "GET" : request.Method;
  if (!validMethod(method)) {
    answered(errorFrame(request.DeliveryID, "target.bad_request", "invalid method " + base::quote(method)));
    return;
  }
  net::Request req;
  req.method = method;
  req.url = requestURL(target, applyPrefixes(request.Path, options), request.Query);
  req.headers = requestHeaders(request, options);
  req.body = request.Body;

  int64_t bodyMax = options.BodyMax > 0 ? options.BodyMax : settings::get().MaxTargetBytes;
  client.sendAsync(base::WithTimeout(serving, deliveryLimit(options)), std::move(req), static_cast<size_t>(bodyMax),
                   [id = request.DeliveryID, bodyMax, answered = std::move(answered)](base::Result<net::Reply> reply) {
                     answered(answerFrame(id, std::move(reply), bodyMax));
                   });
}

void logDelivery(const Output& out, base::Duration elapsed, const wire::Frame& request,
                 const wire::Frame& answer) {
  auto safe = [](std::string_view text) { return termsafe::String(text, false); };
  std::string outcome = answer.Type == "response" ? std::to_string(answer.Status) : answer.Reason;
  auto rounded = std::chrono::round<std::chrono::milliseconds>(elapsed);
  out(fmt::format("{} {} {} {} → {} ({})\n", localTimeOfDay(), safe(std::string_view(request.DeliveryID).substr(0, 8)),
                  padRight(safe(request.Method), 7), safe(deliveredPath(request)), safe(outcome),
                  base::formatDuration(rounded)));
}

Delivery makeDelivery(std::chrono::system_clock::time_point at, base::Duration elapsed,
                      const wire::Frame& request, const wire::Frame& answer) {
  bool response = answer.Type == "response";
  return {.At = at,
          .ID = request.DeliveryID,
          .Method = request.Method,
          .Path = deliveredPath(request),
          .Status = response ? static_cast<int>(answer.Status) : 0,
          .Reason = response ? "" : answer.Reason,
          .Message = response ? "" : answer.Message,
          .Duration = elapsed};
}

}  // namespace quillmar::tunnelclient
