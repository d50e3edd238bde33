/*
 * Turns each parsed HTTP request into an answer, with no networking code of its own. A request
 * enters through handle(), passes the optional test hooks in answer(), and is sent on by route()
 * according to its path. Webhook ingest takes the request apart and stores it, while the API
 * methods read it, check the bearer token where one is needed and write JSON from what the store
 * returns. Stored webhooks may then be handed to a tunnel, which answers in place of the stored
 * reply. The store, the options, the hooks and the MCP tools are shared by all requests.
 */
#include "sandbox/service.h"

#include <algorithm>

#include "json/json.h"
#include "sandbox/answers.h"
#include "sandbox/devicepage.h"
#include "sandbox/export.h"
#include "sandbox/records.h"
#include "sandbox/text.h"
#include "sandbox/tunnel.h"

namespace quillmar::sandbox {

namespace {

// Page sizes for the request listing, which applies them to the "limit" parameter: absent, empty
// or 0 gives 50, 20 gives 20, and 1000 is cut to 500.
constexpr size_t kDefaultPageSize = 50;
constexpr size_t kMaxPageSize = 500;

// HTTP expects a 401 to name the scheme to authenticate with, hence the added header. A missing
// token and one the store rejects both end here.
HttpResponse invalidToken() {
  HttpResponse r = refusal(401, "auth.invalid_token");
  r.headers.push_back({"WWW-Authenticate", "Bearer"});
  return r;
}

// Call this only once the lookup is known not to be found: every value except forbidden becomes a
// 404 with the caller's reason.
HttpResponse lookupRefusal(Lookup l, std::string_view notFoundReason) {
  return l == Lookup::forbidden ? refusal(403, "endpoint.forbidden") : refusal(404, notFoundReason);
}

// Splits a path below a prefix into decoded segments; nullopt when a segment is undecodable.
std::optional<std::vector<std::string>> segments(std::string_view rest) {
  // Splitting comes before decoding, so an encoded slash stays inside its segment.
  // "abc/requests/7" gives three segments and "abc/" just one, since the loop ends when nothing
  // follows the slash; "a//b" keeps an empty segment in the middle.
  std::vector<std::string> out;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    auto seg = percentDecode(rest.substr(0, slash), false);
    if (!seg) return std::nullopt;
    out.push_back(std::move(*seg));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return out;
}

struct DeviceInfo {
  std::string clientVersion;
  std::string os;
  std::string host;
};
constexpr auto jsonMembers(const DeviceInfo*) {
  return json::members(json::field("client_version", &DeviceInfo::clientVersion),
                       json::field("os", &DeviceInfo::os), json::field("host", &DeviceInfo::host));
}

struct DeviceTokenRequest {
  std::string deviceCode;
};
constexpr auto jsonMembers(const DeviceTokenRequest*) {
  return json::members(json::field("device_code", &DeviceTokenRequest::deviceCode));
}

struct EndpointRequest {
  std::string name;
};
constexpr auto jsonMembers(const EndpointRequest*) {
  return json::members(json::field("name", &EndpointRequest::name));
}

}  // namespace

// The options parameter is moved from first, so the later initialisers must read options_. That
// works only because the class declares options_ ahead of hooks_ and mcp_; keep that order. The
// callback given to mcp_ captures this, so the service has to stay at one address while it is in
// use.
Service::Service(Store& store, ServiceOptions options)
    : store_(store),
      options_(std::move(options)),
      hooks_(store_, HookTargets{options_.accountID, options_.tunnels, options_.streams}),
      mcp_(store_,
           MCPOptions{options_.mcpMaxWait, [this](const std::string& t) { return ingestURL(t); },
                      options_.streams}) {}

// Ingest pairs the store's configurable body limit with a fixed one, whereas every other path gets
// the same limit twice. The prefix test must match the one in route().
BodyLimits Service::bodyLimits(const HttpRequest& head) const {
  if (head.path.starts_with("/t/")) return {store_.limits().maxBody, kMaxIngestBody};
  return {kMaxAPIBody, kMaxAPIBody};
}

void Service::handle(HttpRequest request, Respond respond) {
  bool tunnelled = options_.tunnels && request.path.starts_with("/t/");
  // answer() consumes its argument, so a request that may still go to a tunnel is copied here and
  // the original kept for deliver(). Without that copy the tunnel would receive emptied fields.
  // Other requests are moved, which spares copying the body.
  HttpResponse stored = answer(tunnelled ? request : std::move(request));
  // A stored webhook whose endpoint a tunnel serves is answered by the tunnel's client.
  if (tunnelled && stored.status == 200 && options_.tunnels->deliver(std::move(request), respond)) {
    return;
  }
  respond(std::move(stored));
}

HttpResponse Service::answer(HttpRequest r) {
  // With the hooks on, control requests skip the faults, so a test can still reach the control API
  // while faults are set. A fault that carries a status replaces the routing altogether and
  // nothing is stored; any other fault is applied to the real answer after routing. arrived() must
  // see the request before route(), which may move its parts away.
  if (!options_.testHooks) return route(r);
  if (r.path.starts_with("/_sandbox/")) return hooks_.control(r);
  std::optional<Fault> fault = hooks_.arrived(r);
  if (!fault) return route(r);
  if (fault->status) return faultAnswer(*fault);
  return applyFault(*fault, route(r));
}

HttpResponse Service::route(HttpRequest& r) {
  std::string_view path = r.path;
  if (path.starts_with("/t/")) {
    std::string_view rest = path.substr(3);
    // Only the first segment is the token: "/t/abc/hook/1" yields "abc", and the full path is
    // still stored with the request. The decoded token is a string of its own, so it stays valid
    // when ingest() moves r.path away.
    auto token = percentDecode(rest.substr(0, rest.find('/')), false);
    if (!token || token->empty()) return refusal(404, "endpoint.not_found");
    return ingest(r, *token);
  }
  if (isReleasePath(r.path)) return releaseAnswer(options_.releases, r);
  if (path.starts_with("/api/")) return api(r);
  if (path == "/device") return devicePage(store_, options_.accountID, r);
  return notFound();
}

std::string Service::ingestURL(const std::string& token) const {
  std::string path = "/t/" + token;
  return options_.pathIngestURLs ? path : options_.origin + path;
}

HttpResponse Service::ingest(HttpRequest& r, const std::string& token) {
  StoredRequest q;
  q.receivedAt = std::chrono::system_clock::now();
  // The host, content type and parsed query are read before the moves below, which leave r.headers
  // and r.query without their contents. Keep these lines first.
  q.host = std::string(r.header("Host"));
  q.contentType = std::string(r.header("Content-Type"));
  q.query = parseQuery(r.query);
  q.method = std::move(r.method);
  q.path = std::move(r.path);
  q.queryRaw = std::move(r.query);
  q.httpVersion = std::move(r.httpVersion);
  q.remoteIP = std::move(r.remoteIP);
  q.headers = std::move(r.headers);
  q.body = std::move(r.body);
  q.bodySize = r.bodySize;
  q.bodyTruncated = r.bodyTruncated;
  // Recorded before handle() offers the request to a tunnel, so these values describe the
  // sandbox's own answer.
  q.responseStatus = 200;
  q.responseSource = "sandbox";
  // No id means the store did not take the request for this token. The 200 sent otherwise is also
  // what handle() checks before trying a tunnel.
  std::optional<int64_t> id = store_.ingest(token, std::move(q));
  if (!id) return refusal(404, "endpoint.not_found");
  return jsonObject(200, [&](json::Writer& w) {
    w.member("ok", true);
    w.member("request_id", *id);
  });
}

HttpResponse Service::api(const HttpRequest& r) {
  std::string_view path = r.path;
  // The two device-login routes come before the token check, since a client calls them to obtain
  // its first token.
  if (path == "/api/v1/auth/device/code") {
    return r.method == "POST" ? deviceCode(r) : methodNotAllowed("POST");
  }
  if (path == "/api/v1/auth/device/token") {
    return r.method == "POST" ? deviceToken(r) : methodNotAllowed("POST");
  }
  // A missing token and an unknown one both leave account empty. Each route below decides when to
  // refuse: "me" and "mcp" check the method first, so a wrong method gets 405 even without a
  // token, while the endpoint routes check the token first.
  std::optional<std::string> token = bearerToken(r);
  std::optional<Account> account = token ? store_.authenticate(*token) : std::nullopt;
  if (path == "/api/v1/auth/me") {
    if (r.method != "GET" && r.method != "HEAD") return methodNotAllowed("GET, HEAD");
    if (!account) return invalidToken();
    return jsonObject(200, [&](json::Writer& w) {
      w.member("id", account->id);
      w.member("email", account->email);
      w.member("display_name", account->displayName);
    });
  }
  if (path == "/api/v1/mcp") {
    if (r.method != "POST") return methodNotAllowed("POST");
    if (!account) return invalidToken();
    return mcp_.call(*account, r.body);
  }
  if (path == "/api/v1/endpoints" || path.starts_with("/api/v1/endpoints/")) {
    if (!account) return invalidToken();
    return endpointsAPI(r, *account);
  }
  return notFound();
}

// Relies on api() having matched the prefix and authenticated the account. The number of segments
// picks the operation: none is the collection, one is an endpoint, two or three are something
// below it. "/api/v1/endpoints" and "/api/v1/endpoints/" are therefore the same.
HttpResponse Service::endpointsAPI(const HttpRequest& r, const Account& account) {
  constexpr std::string_view prefix = "/api/v1/endpoints";
  std::string_view rest = std::string_view(r.path).substr(prefix.size());
  if (rest.starts_with('/')) rest.remove_prefix(1);
  auto segs = segments(rest);
  if (!segs) return refusal(400, "request.invalid_path");
  const bool get = r.method == "GET" || r.method == "HEAD";

  if (segs->empty()) {
    if (get) {
      auto list = store_.endpoints(account.id);
      return jsonObject(200, [&](json::Writer& w) {
        w.key("items");
        w.array([&] {
          for (const Endpoint& e : list) writeEndpoint(w, e, ingestURL(e.token));
        });
      });
    }
    if (r.method != "POST") return methodNotAllowed("GET, HEAD, POST");
    EndpointRequest body;
    if (!decodeBody(r, body)) return invalidJSON();
    std::optional<Endpoint> created = store_.createEndpoint(account.id, body.name);
    if (!created) return refusal(403, "endpoint.limit.reached");
    std::string out;
    json::Writer w(out);
    writeEndpoint(w, *created, ingestURL(created->token));
    return jsonAnswer(201, std::move(out));
  }

  const std::string& token = (*segs)[0];
  if (segs->size() == 1) {
    if (r.method != "DELETE") return methodNotAllowed("DELETE");
    Lookup l = store_.deleteEndpoint(account.id, token);
    if (l != Lookup::found) return lookupRefusal(l, "endpoint.not_found");
    // Ended only after the store has confirmed the deletion, so a refused delete leaves the
    // listeners of another account's endpoint connected.
    if (options_.streams) options_.streams->end(token);
    HttpResponse gone;
    gone.status = 204;
    return gone;
  }
  if ((*segs)[1] == "export" && segs->size() == 2) {
    if (!get) return methodNotAllowed("GET, HEAD");
    return exportAnswer(store_, account.id, token, r.query, options_.origin);
  }
  if (segs->size() == 2 && (*segs)[1] == "stream") {
    return get ? openStream(account, token) : methodNotAllowed("GET, HEAD");
  }
  // At least two segments are left here. This turns away unknown names as well as paths that are
  // too deep, such as "abc/requests/7/x".
  if ((*segs)[1] != "requests" || segs->size() > 3) return notFound();
  if (!get) return methodNotAllowed("GET, HEAD");

  if (segs->size() == 3) {
    std::optional<int64_t> id = parseCount((*segs)[2]);
    if (!id) return refusal(404, "request.not_found");
    StoredRequest q;
    Lookup l = store_.request(account.id, token, *id, q);
    // The store reports notFound for a missing endpoint and a missing request alike; asking for
    // the endpoint separately lets the client learn which of the two it was.
    if (l == Lookup::notFound && store_.hasEndpoint(token))
      return refusal(404, "request.not_found");
    if (l != Lookup::found) return lookupRefusal(l, "endpoint.not_found");
    return jsonObject(200, [&](json::Writer& w) { requestMembers(w, q); });
  }

  std::vector<Pair> query = parseQuery(r.query);
  int64_t before = 0;
  size_t limit = kDefaultPageSize;
  // An absent or empty parameter keeps its default, while text that parseCount() rejects is a 400
  // rather than being ignored.
  if (auto text = lookup(query, "before"); text && !text->empty()) {
    auto n = parseCount(*text);
    if (!n) return refusal(400, "request.invalid_query");
    before = *n;
  }
  if (auto text = lookup(query, "limit"); text && !text->empty()) {
    auto n = parseCount(*text);
    if (!n) return refusal(400, "request.invalid_query");
    if (*n > 0) limit = std::min<size_t>(static_cast<size_t>(*n), kMaxPageSize);
  }
  Page pageOut;
  Lookup l = store_.requests(account.id, token, before, limit, pageOut);
  if (l != Lookup::found) return lookupRefusal(l, "endpoint.not_found");
  return jsonObject(200, [&](json::Writer& w) {
    w.key("items");
    w.array([&] {
      for (const StoredRequest& q : pageOut.items) w.object([&] { summaryMembers(w, q); });
    });
    w.memberOmitEmpty("next_before", pageOut.nextBefore);
  });
}

HttpResponse Service::openStream(const Account& account, const std::string& token) {
  if (!options_.streams) return notFound();
  // Opened before the endpoint is checked, so that nothing stored in between goes unannounced;
  // a refused stream is simply dropped.
  std::shared_ptr<ChunkSource> stream = options_.streams->open(token);
  Page none;
  // Asks for zero items because only the lookup result matters: it tells whether the account may
  // read this endpoint, and the page is discarded.
  if (Lookup l = store_.requests(account.id, token, 0, 0, none); l != Lookup::found) {
    return lookupRefusal(l, "endpoint.not_found");
  }
  HttpResponse r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  r.chunks = std::move(stream);
  return r;
}

HttpResponse Service::deviceCode(const HttpRequest& r) {
  DeviceInfo info;
  if (!decodeBody(r, info)) return invalidJSON();
  DeviceGrant g = store_.startDevice(info.clientVersion, info.os, info.host);
  std::string page = options_.origin + "/device";
  auto expiresIn =
      std::chrono::ceil<std::chrono::seconds>(g.expiresAt - std::chrono::steady_clock::now());
  return jsonObject(200, [&](json::Writer& w) {
    w.member("device_code", g.deviceCode);
    w.member("user_code", g.userCode);
    w.member("verification_uri", page);
    w.member("verification_uri_complete", page + "?user_code=" + g.userCode);
    w.member("expires_in", std::max<int64_t>(1, expiresIn.count()));
    w.member("interval", static_cast<int64_t>(g.interval.count()));
  });
}

// Every outcome except an issued token is a 400, so a polling client must tell "keep waiting" from
// "give up" by the reason.
HttpResponse Service::deviceToken(const HttpRequest& r) {
  DeviceTokenRequest body;
  if (!decodeBody(r, body)) return invalidJSON();
  PollResult res = store_.pollDevice(body.deviceCode);
  switch (res.outcome) {
    case PollOutcome::issued:
      return jsonObject(200, [&](json::Writer& w) {
        w.member("token", res.token.token);
        w.member("name", res.token.name);
        if (res.token.expiresAt) w.member("expires_at", localTime(*res.token.expiresAt));
      });
    case PollOutcome::pending:
      return refusal(400, "auth.device.authorization_pending");
    case PollOutcome::slowDown: {
      int64_t interval = res.interval.count();
      // Built by hand because the interval goes out twice, in the body and as Retry-After; both
      // come from the same value and so agree.
      HttpResponse slow = jsonObject(400, [&](json::Writer& w) {
        w.member("reason", "auth.device.slow_down");
        w.member("interval", interval);
      });
      slow.headers.push_back({"Retry-After", std::to_string(interval)});
      return slow;
    }
    case PollOutcome::denied:
      return refusal(400, "auth.device.access_denied");
    case PollOutcome::expired:
      return refusal(400, "auth.device.expired_token");
    // Leaves the switch for the final return, which also gives the function an answer for a value
    // outside the listed cases.
    case PollOutcome::notFound:
      break;
  }
  return refusal(400, "auth.device.not_found");
}

}  // namespace quillmar::sandbox
