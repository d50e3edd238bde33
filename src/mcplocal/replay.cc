// replay_request: a stored request sent once more to an allowed local service. Stricter than the
// replay command: no redirect is followed, only loopback addresses are connected to (never a
// proxy), and at most BodyMax bytes of the answer come back.
#include <algorithm>
#include <cctype>
#include <chrono>

#include "apiclient/client.h"
#include "base/base64.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "mcplocal/server.h"
#include "settings/settings.h"
#include "targetnet/request.h"
#include "targetnet/targetnet.h"

namespace quillmar::mcplocal {

namespace {

struct replayArgs {
  std::string Endpoint;
  int64_t ID = 0;
  std::string Target, Method, Path;
  std::map<std::string, std::string> Headers;
  std::optional<std::string> Body, BodyBase64;  // absent and null both mean not given
  bool Insecure = false;
};

// The unnamed pointer only selects the overload by type. The quoted names are the tool's argument
// names, so a field may be renamed in C++ but not its string.
constexpr auto jsonMembers(const replayArgs*) {
  return json::members(
      json::field("endpoint", &replayArgs::Endpoint), json::field("id", &replayArgs::ID),
      json::field("target", &replayArgs::Target), json::field("method", &replayArgs::Method),
      json::field("path", &replayArgs::Path), json::field("headers", &replayArgs::Headers),
      json::field("body", &replayArgs::Body), json::field("body_base64", &replayArgs::BodyBase64),
      json::field("insecure", &replayArgs::Insecure));
}

struct sentRequest {
  std::string method, url;
};
constexpr auto jsonMembers(const sentRequest*) {
  return json::members(json::field("method", &sentRequest::method),
                       json::field("url", &sentRequest::url));
}

struct headerPair {
  std::string name, value;
};
constexpr auto jsonMembers(const headerPair*) {
  return json::members(json::field("name", &headerPair::name),
                       json::field("value", &headerPair::value));
}

struct replayView {
  sentRequest request;
  int status = 0;
  std::vector<headerPair> headers;
  std::string body, bodyEncoding;
  bool bodyClipped = false;
  int64_t durationMS = 0;
  bool sourceBodyTruncated = false;
};
constexpr auto jsonMembers(const replayView*) {
  return json::members(
      json::field("request", &replayView::request), json::field("status", &replayView::status),
      json::field("headers", &replayView::headers), json::field("body", &replayView::body),
      json::field("body_encoding", &replayView::bodyEncoding),
      json::field("body_clipped", &replayView::bodyClipped),
      json::field("duration_ms", &replayView::durationMS),
      json::field("source_body_truncated", &replayView::sourceBodyTruncated, json::omitEmpty));
}

base::Error invalidArguments() { return toolFailure("mcp.arguments.invalid"); }

// Removes every header of that name, whatever its case, so both stored x-trace lines go at once.
void removeHeader(net::Headers& headers, std::string_view name) {
  std::erase_if(headers, [&](const net::Header& h) { return base::equalFoldASCII(h.name, name); });
}

// The target with every trailing "/" of its path removed.
net::URL targetBase(net::URL target) {
  while (target.path.ends_with('/')) target.path.pop_back();
  return target;
}

}  // namespace

// Applies the call's headers over the stored ones: a value replaces all headers of that name, an
// empty value only removes them. A refusal can leave the request half changed, so the caller must
// drop it, as buildReplay does.
base::Status applyHeaders(net::Request& request,
                          const std::map<std::string, std::string>& overrides) {
  // Names come in byte order, before trimming; if two differ only in case, "X-A" and "x-a", the
  // later one wins.
  for (const auto& [rawName, value] : overrides) {
    std::string_view name = trimSpace(rawName);
    targetnet::HeaderUse use = targetnet::headerUse(name, value);
    if (use == targetnet::HeaderUse::Refuse) return invalidArguments();
    // Host is handled before replayLeavesOut, which names it too and would refuse it. An empty
    // value leaves no Host header, so the URL's host applies.
    if (base::equalFoldASCII(name, "Host")) {
      removeHeader(request.headers, "host");
      if (!value.empty()) request.headers.push_back({"Host", value});
      continue;
    }
    if (targetnet::replayLeavesOut(name)) return invalidArguments();
    removeHeader(request.headers, name);
    if (!value.empty()) request.headers.push_back({targetnet::canonicalName(name), value});
  }
  return {};
}

// Combines target, stored request and overrides before anything is sent, in an order that matters:
// stored headers are added first, then applyHeaders works on them.
base::Result<net::Request> buildReplay(const net::URL& target, const apiclient::Request& stored,
                                       const replayOverrides& a) {
  std::string method = a.method.empty() ? stored.Method : base::upperASCII(trimSpace(a.method));
  if (!targetnet::validToken(method)) return base::fail(invalidArguments());
  // A given path replaces the stored path and query together: /x?y=1 gives path /x and query y=1,
  // and /x alone sends no query.
  std::string path = stored.Path, query = stored.QueryRaw;
  if (!a.path.empty()) {
    if (!a.path.starts_with('/')) return base::fail(invalidArguments());
    size_t q = a.path.find('?');
    path = a.path.substr(0, q);
    query = q == std::string::npos ? std::string() : a.path.substr(q + 1);
  }
  // newRequest also rejects a stored path or query that would change the URL's host or add a line,
  // which the check for a leading slash above does not cover.
  base::Result<net::Request> out =
      targetnet::newRequest(targetBase(target), std::move(method), path, query);
  if (!out) return base::fail(toolFailure("mcp.arguments.invalid", out.error().message()));
  base::Result<std::string> storedBody = base::base64::decode(stored.BodyBase64);
  // A damaged record is not the caller's mistake, so this is a plain error and not a tool failure.
  if (!storedBody)
    return base::fail(base::Error::New("mcplocal: stored request body is not valid base64"));
  if (a.body) {
    out->body = *a.body;
  } else if (a.bodyBase64) {
    base::Result<std::string> given = base::base64::decode(*a.bodyBase64);
    if (!given) return base::fail(invalidArguments());
    out->body = std::move(*given);
  } else {
    out->body = std::move(*storedBody);
  }
  // Stored headers keep their order and repeats. One that cannot be sent fails the whole replay,
  // while one that replayLeavesOut names is dropped silently.
  for (const apiclient::Pair& h : json::elements(stored.Headers)) {
    targetnet::HeaderUse use = targetnet::headerUse(h.Name, h.Value);
    if (use == targetnet::HeaderUse::Refuse) {
      return base::fail(toolFailure("mcp.arguments.invalid",
                                    "stored header " + base::quote(h.Name) + " cannot be sent"));
    }
    if (!targetnet::replayLeavesOut(h.Name)) {
      out->headers.push_back({targetnet::canonicalName(h.Name), h.Value});
    }
  }
  // Unlike a Result, a Status is true when it holds an error.
  if (base::Status err = applyHeaders(*out, a.headers)) return base::fail(err);
  return out;
}

// A cancelled call gets a bare reason; the other failures keep the error text as detail.
base::Error targetError(const base::Error& err) {
  std::string reason = targetnet::Reason(err);
  if (reason == "target.cancelled") return toolFailure("mcp.cancelled");
  return toolFailure(std::move(reason), err.message());
}

// Names are made canonical before sorting, so set-cookie and Set-Cookie fall together, and the
// stable sort keeps their order of arrival.
std::vector<net::Header> sortedHeaders(const net::Headers& headers) {
  std::vector<net::Header> out;
  for (const net::Header& h : headers) out.push_back({targetnet::canonicalName(h.name), h.value});
  std::stable_sort(out.begin(), out.end(),
                   [](const net::Header& a, const net::Header& b) { return a.name < b.name; });
  return out;
}

// Returns text when the bytes are valid UTF-8, else base64 of all of them. Example: a clipped 61
// f0 9f 98 loses three bytes and comes back as "a".
encodedBody encodeBody(std::string_view body, bool clipped) {
  std::string_view text = body;
  // A cut may split the last character; dropping its bytes keeps the rest readable as text.
  for (int dropped = 0; clipped && dropped < 4 && !text.empty() && !base::utf8::valid(text);
       ++dropped) {
    text.remove_suffix(1);
  }
  if (base::utf8::valid(text)) return {std::string(text), "utf-8"};
  // Encodes body, not text, so that bytes dropped in the attempt above are not lost.
  return {base::base64::encode(body), "base64"};
}

net::HttpClient replayClient(bool insecure) {
  return targetnet::Client(settings::get().TargetTimeout, 0, insecure, true);
}

// Arguments, target and allowlist are checked before the credentials are read and the record is
// fetched, so a refused target causes no request to the service.
base::Result<toolValue> server::replay(const base::Context& ctx, const json::Raw& raw) {
  replayArgs args;
  if (base::Status err = decodeArgs(raw, args)) return base::fail(err);
  std::string token = endpointToken(args.Endpoint);
  if (token.empty() || args.ID < 1 || (args.Body && args.BodyBase64))
    return base::fail(invalidArguments());
  base::Result<net::URL> target = localTarget(args.Target);
  if (!target) return base::fail(target.error());
  if (base::Status err = o_.Allow.check(*target)) return base::fail(err);
  base::Result<Credentials> creds = resolveCredentials();
  if (!creds) return base::fail(creds.error());
  apiclient::Client api = apiclient::New(creds->Server, creds->Token);
  base::Result<apiclient::Request> stored = api.Request(ctx, token, args.ID);
  if (!stored) return base::fail(apiReason(stored.error(), "request.not_found"));
  base::Result<net::Request> request = buildReplay(
      *target, *stored, {args.Method, args.Path, args.Headers, args.Body, args.BodyBase64});
  if (!request) return base::fail(request.error());

  replayView view;
  // Taken now because send below moves the request away.
  view.request = {request->method, net::redactedURL(request->url)};
  view.sourceBodyTruncated = stored->BodyTruncated;
  // Started after the fetch, so the duration covers the local service's answer and the reading of
  // its body, not the fetch.
  auto started = std::chrono::steady_clock::now();
  base::Result<net::Response> response = replayClient(args.Insecure).send(ctx, std::move(*request));
  if (!response) return base::fail(targetError(response.error()));
  // One byte past the limit tells a clipped body from one that fits exactly; the rest stays
  // unread and goes with the connection.
  base::Result<std::string> body = response->readUpTo(static_cast<size_t>(o_.BodyMax) + 1);
  view.durationMS = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
  view.status = response->status();
  for (net::Header& h : sortedHeaders(response->headers()))
    view.headers.push_back({std::move(h.name), std::move(h.value)});
  // Closed before the body's error is looked at, so both outcomes release the response.
  response->close();
  if (!body) return base::fail(targetError(body.error()));
  // With BodyMax 100, a body of 100 bytes stays whole, while 101 bytes read are cut to 100 and
  // marked clipped.
  if (body->size() > static_cast<size_t>(o_.BodyMax)) {
    body->resize(static_cast<size_t>(o_.BodyMax));
    view.bodyClipped = true;
  }
  encodedBody encoded = encodeBody(*body, view.bodyClipped);
  view.body = std::move(encoded.body);
  view.bodyEncoding = std::move(encoded.encoding);
  return toolValue{json::encode(view)};
}

}  // namespace quillmar::mcplocal
