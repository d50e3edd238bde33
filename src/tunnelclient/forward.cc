/*
 * Passes a request delivered through the tunnel to the target and turns the outcome into a frame
 * for the service. forward rewrites the path and headers, sends the request asynchronously and
 * hands a "response" or "error" frame to the answered callback; a request that cannot be built is
 * answered without contacting the target. logDelivery and makeDelivery each take the request and
 * its answer, one to print a line, the other to build a record.
 */
#include "tunnelclient/forward.h"

#include <time.h>

#include <algorithm>

#include "base/duration.h"
#include "base/quote.h"
#include "base/strings.h"
#include "settings/settings.h"
#include "targetnet/request.h"
#include "targetnet/targetnet.h"
#include "termsafe/termsafe.h"

namespace quillmar::tunnelclient {

namespace {

// Removes one slash at most: "/api/" becomes "/api", "/a//" becomes "/a/", and "/" becomes empty,
// which applyPrefixes treats as no prefix.
std::string_view trimOneSlash(std::string_view s) {
  if (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// An explicit positive timeout wins. Otherwise the margin is taken off 30 s: a margin of 5 s
// leaves 25 s, while one of 30 s or more would leave nothing, so 15 s is used instead.
base::Duration deliveryLimit(const Options& options) {
  if (options.TargetTimeout > base::Duration::zero()) return options.TargetTimeout;
  base::Duration limit = std::chrono::seconds(30) - settings::get().TunnelTimeoutMargin;
  return limit > base::Duration::zero() ? limit : std::chrono::seconds(15);
}

// The delivered headers with the rewrites applied; an error for a header the service sent that
// could not stand as one header line.
base::Result<net::Headers> requestHeaders(const wire::Frame& request, const Options& options) {
  net::Headers headers;
  // Host is kept apart from the list so that at most one is sent: the last delivered value, unless
  // a rewrite replaces it.
  std::string host;
  for (const wire::Pair& p : request.Headers) {
    targetnet::HeaderUse use = targetnet::headerUse(p.Name, p.Value);
    if (use == targetnet::HeaderUse::Refuse) {
      return base::fail(
          base::Error::New("invalid header " + base::quote(p.Name) + ": " + base::quote(p.Value)));
    }
    if (base::equalFoldASCII(p.Name, "Host")) {
      host = p.Value;
    } else if (use == targetnet::HeaderUse::Send) {
      headers.push_back({targetnet::canonicalName(p.Name), p.Value});
    }
  }
  // Runs after the delivered headers are collected, so that a rewrite can replace them.
  for (const auto& [name, value] : options.Rewrite) {
    targetnet::HeaderUse use = targetnet::headerUse(name, value);
    if (use == targetnet::HeaderUse::Refuse) {
      return base::fail(base::Error::New("invalid header rewrite " + base::quote(name) + ": " +
                                         base::quote(value)));
    }
    if (base::equalFoldASCII(name, "Host")) {
      host = value;
      continue;
    }
    std::string canonical = targetnet::canonicalName(name);
    // Removes every delivered header of that name, even when the rewrite itself is not to be sent,
    // so such a rewrite just deletes. Names on both sides are canonical, which makes the exact
    // comparison enough.
    std::erase_if(headers, [&](const net::Header& h) { return h.name == canonical; });
    if (use == targetnet::HeaderUse::Send) headers.push_back({canonical, value});
  }
  // With an empty host no Host header is added here.
  if (!host.empty()) headers.push_back({"Host", host});
  return headers;
}

wire::Frame errorFrame(std::string deliveryID, std::string reason, std::string message) {
  return {.Type = "error",
          .DeliveryID = std::move(deliveryID),
          .Reason = std::move(reason),
          .Message = std::move(message)};
}

// The frame for the target's answer (or the failure to get it).
wire::Frame answerFrame(std::string deliveryID, base::Result<net::Reply> reply, int64_t bodyMax) {
  if (!reply)
    return errorFrame(std::move(deliveryID), targetnet::Reason(reply.error()),
                      reply.error().message());
  // A body of exactly bodyMax bytes passes. One byte more and the error replaces the whole answer,
  // status and headers included; nothing is cut short.
  if (reply->body.size() > static_cast<size_t>(bodyMax)) {
    return errorFrame(std::move(deliveryID), "target.body_too_large",
                      fmt::format("target body exceeds {} bytes", bodyMax));
  }
  wire::Frame answer{
      .Type = "response", .DeliveryID = std::move(deliveryID), .Status = reply->status};
  for (net::Header& h : reply->headers) {
    // The body travels whole; how the target framed it is no longer true.
    if (base::equalFoldASCII(h.name, "Transfer-Encoding")) continue;
    answer.Headers.push_back({targetnet::canonicalName(h.name), std::move(h.value)});
  }
  answer.Body = std::move(reply->body);
  return answer;
}

std::string deliveredPath(const wire::Frame& request) {
  return request.Query.empty() ? request.Path : request.Path + "?" + request.Query;
}

// %-7s: pads with spaces to seven characters, counting UTF-8 characters, never cuts.
std::string padRight(std::string s, size_t width) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte letter counts
  // once. "GET" counts three and gets four spaces at width 7.
  size_t chars = std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  if (chars < width) s.append(width - chars, ' ');
  return s;
}

std::string localTimeOfDay() {
  time_t now = time(nullptr);
  tm local{};
  // localtime_r fills the caller's own struct, whereas localtime shares one between threads.
  localtime_r(&now, &local);
  char text[16];
  strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

}  // namespace

// Strips whole path segments only. With Strip "/api" and Add "/v2/", "/api/users" becomes
// "/v2/users" and "/api" becomes "/v2/", while "/apiary" keeps its start and becomes "/v2/apiary".
std::string applyPrefixes(std::string_view path, const Options& options) {
  std::string_view rest = path;
  std::string_view strip = trimOneSlash(options.Strip);
  if (!strip.empty()) {
    // Needs its own case: nothing follows the prefix, so the slash test below would fail and leave
    // it in place.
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

base::Status checkPrefixes(const Options& options) {
  for (const auto& [name, prefix] :
       {std::pair{"strip prefix", &options.Strip}, std::pair{"add prefix", &options.Add}}) {
    // An empty prefix means none is set, so it is not checked as a path.
    if (prefix->empty()) continue;
    if (base::Status err = targetnet::checkPath(*prefix)) return base::Errorf("{}: {}", name, err);
  }
  return {};
}

void forward(const base::Context& serving, const net::URL& target, const net::HttpClient& client,
             const Options& options, const wire::Frame& request, Answered answered) {
  // Holds answered by reference, so it may only be used before answered is moved into the
  // sendAsync callback below.
  auto badRequest = [&](const base::Error& err) {
    answered(errorFrame(request.DeliveryID, "target.bad_request", err.message()));
  };
  base::Result<net::Request> req =
      targetnet::newRequest(target, request.Method.empty() ? "GET" : request.Method,
                            applyPrefixes(request.Path, options), request.Query);
  if (!req) return badRequest(req.error());
  base::Result<net::Headers> headers = requestHeaders(request, options);
  if (!headers) return badRequest(headers.error());
  req->headers = std::move(*headers);
  req->body = request.Body;

  // Zero or less selects the configured limit. The client and answerFrame get the same value.
  int64_t bodyMax = options.BodyMax > 0 ? options.BodyMax : settings::get().MaxTargetBytes;
  // The callback owns a copy of the delivery ID and keeps no reference to request, which may be
  // gone when the reply arrives.
  client.sendAsync(base::WithTimeout(serving, deliveryLimit(options)), std::move(*req),
                   static_cast<size_t>(bodyMax),
                   [id = request.DeliveryID, bodyMax,
                    answered = std::move(answered)](base::Result<net::Reply> reply) {
                     answered(answerFrame(id, std::move(reply), bodyMax));
                   });
}

void logDelivery(const Output& out, base::Duration elapsed, const wire::Frame& request,
                 const wire::Frame& answer) {
  // One-line mode: a line feed in a path prints as \x0a, so a delivery cannot spread over several
  // lines.
  auto safe = [](std::string_view text) { return termsafe::String(text, false); };
  std::string outcome = answer.Type == "response" ? std::to_string(answer.Status) : answer.Reason;
  auto rounded = std::chrono::round<std::chrono::milliseconds>(elapsed);
  // The ID is cut to eight bytes before escaping, so an escape is never split. The method is
  // padded after escaping, so the width counts what is actually printed.
  out(fmt::format("{} {} {} {} → {} ({})\n", localTimeOfDay(),
                  safe(std::string_view(request.DeliveryID).substr(0, 8)),
                  padRight(safe(request.Method), 7), safe(deliveredPath(request)), safe(outcome),
                  base::formatDuration(rounded)));
}

// Status 0 marks a delivery that ended in an error; for a response, Reason and Message stay empty.
// The texts are stored unescaped, unlike in logDelivery.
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
