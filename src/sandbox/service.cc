#include "sandbox/service.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/base64.h"
#include "json/json.h"
#include "sandbox/export.h"
#include "sandbox/records.h"
#include "sandbox/text.h"
#include "sandbox/tunnel.h"

namespace quillmar::sandbox {

namespace {

constexpr size_t kDefaultPageSize = 50;
constexpr size_t kMaxPageSize = 500;

HttpResponse jsonAnswer(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

template <class F>
HttpResponse jsonObject(int status, F&& members) {
  std::string out;
  json::Writer w(out);
  w.object([&] { members(w); });
  return jsonAnswer(status, std::move(out));
}

}  // namespace

HttpResponse refusal(int status, std::string_view reason) {
  return jsonObject(status, [&](json::Writer& w) { w.member("reason", reason); });
}

namespace {

HttpResponse notFound() { return refusal(404, "not_found"); }

HttpResponse methodNotAllowed(std::string_view allow) {
  HttpResponse r = refusal(405, "method.not_allowed");
  r.headers.push_back({"Allow", std::string(allow)});
  return r;
}

HttpResponse invalidToken() {
  HttpResponse r = refusal(401, "auth.invalid_token");
  r.headers.push_back({"WWW-Authenticate", "Bearer"});
  return r;
}

HttpResponse lookupRefusal(Lookup l, std::string_view notFoundReason) {
  return l == Lookup::forbidden ? refusal(403, "endpoint.forbidden") : refusal(404, notFoundReason);
}

HttpResponse html(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Cache-Control", "no-store"},
      // The page can approve a login: nothing may run in it, frame it or send its form elsewhere.
      {"Content-Security-Policy",
       "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
  };
  r.body = std::move(body);
  return r;
}

std::string page(std::string_view title, std::string_view content) {
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>{0}</title><style>body{{font-family:sans-serif;max-width:32em;margin:3em auto;"
      "padding:0 1em}}.code{{font:2em monospace;letter-spacing:.1em}}button{{font-size:1em;"
      "margin-right:1em;padding:.4em 1.2em}}</style></head>\n<body><h1>{0}</h1>\n{1}</body></html>\n",
      escapeHTML(title), content);
}

// Splits a path below a prefix into decoded segments; nullopt when a segment is undecodable.
std::optional<std::vector<std::string>> segments(std::string_view rest) {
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

std::optional<std::string> bearerToken(const HttpRequest& r) {
  std::string_view auth = r.header("Authorization");
  constexpr std::string_view scheme = "bearer ";
  if (auth.size() <= scheme.size()) return std::nullopt;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(auth[i])) != scheme[i]) return std::nullopt;
  }
  auth.remove_prefix(scheme.size());
  while (!auth.empty() && auth.front() == ' ') auth.remove_prefix(1);
  return std::string(auth);
}

// Decodes a JSON request body into `out`; an empty body counts as {}.
template <class T>
bool decodeBody(const HttpRequest& r, T& out) {
  if (r.body.find_first_not_of(" \t\r\n") == std::string::npos) return true;
  return !json::decode(r.body, out);
}

struct DeviceInfo {
  std::string clientVersion;
  std::string os;
  std::string host;
};

bool fromJSON(const json::Value& v, DeviceInfo& d, json::Path p) {
  json::ObjectMapper o(v, p);
  return o && o.map("client_version", d.clientVersion) && o.map("os", d.os) &&
         o.map("host", d.host);
}

struct DeviceTokenRequest {
  std::string deviceCode;
};

bool fromJSON(const json::Value& v, DeviceTokenRequest& d, json::Path p) {
  json::ObjectMapper o(v, p);
  return o && o.map("device_code", d.deviceCode);
}

struct EndpointRequest {
  std::string name;
};

bool fromJSON(const json::Value& v, EndpointRequest& e, json::Path p) {
  json::ObjectMapper o(v, p);
  return o && o.map("name", e.name);
}

struct FaultRequest {
  std::string method;
  std::string path;
  int count = 1;
  std::optional<int> status;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string bodyBase64;  // a body that is not text
  int64_t delayMS = 0;
  bool drop = false;
  std::optional<std::vector<std::string>> chunks;
  std::optional<size_t> cutAfter;
};

bool fromJSON(const json::Value& v, FaultRequest& f, json::Path p) {
  json::ObjectMapper o(v, p);
  return o && o.map("method", f.method) && o.map("path", f.path) && o.map("count", f.count) &&
         o.map("status", f.status) && o.map("headers", f.headers) && o.map("body", f.body) &&
         o.map("body_base64", f.bodyBase64) && o.map("delay_ms", f.delayMS) && o.map("drop", f.drop) &&
         o.map("chunks", f.chunks) && o.map("cut_after", f.cutAfter);
}

struct DeviceHookRequest {
  std::string userCode;
  std::string action;
};

bool fromJSON(const json::Value& v, DeviceHookRequest& d, json::Path p) {
  json::ObjectMapper o(v, p);
  return o && o.map("user_code", d.userCode) && o.map("action", d.action);
}

// POST /_sandbox/streams: {"action": "end" | "raw" | "keepalive" | "status", ...}; GET with
// ?endpoint= tells how many streams of it are open.
struct StreamHookRequest {
  std::string action;
  std::string endpoint;
  std::string text;    // raw: sent as it is
  bool enabled = true;  // keepalive
  int status = 0;       // status: the answer to the endpoint's next stream request
};
constexpr auto jsonMembers(const StreamHookRequest*) {
  return json::members(json::field("action", &StreamHookRequest::action),
                       json::field("endpoint", &StreamHookRequest::endpoint),
                       json::field("text", &StreamHookRequest::text),
                       json::field("enabled", &StreamHookRequest::enabled),
                       json::field("status", &StreamHookRequest::status));
}

HttpResponse invalidJSON() { return refusal(400, "request.invalid_json"); }

HttpResponse okAnswer() {
  return jsonObject(200, [](json::Writer& w) { w.member("ok", true); });
}

// A scripted header must still be one header line.
bool headerFits(const std::string& name, const std::string& value) {
  auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  return !name.empty() && name.find_first_of(" :") == std::string::npos &&
         std::none_of(name.begin(), name.end(), bad) && std::none_of(value.begin(), value.end(), bad);
}

}  // namespace

Service::Service(Store& store, ServiceOptions options)
    : store_(store),
      options_(std::move(options)),
      mcp_(store_, MCPOptions{options_.mcpMaxWait, [this](const std::string& t) { return ingestURL(t); },
                              options_.streams}) {}

BodyLimits Service::bodyLimits(const HttpRequest& head) const {
  if (head.path.starts_with("/t/")) return {store_.limits().maxBody, kMaxIngestBody};
  return {kMaxAPIBody, kMaxAPIBody};
}

void Service::handle(HttpRequest request, Respond respond) {
  bool tunnelled = options_.tunnels && request.path.starts_with("/t/");
  HttpResponse stored = answer(tunnelled ? request : std::move(request));
  // A stored webhook whose endpoint a tunnel serves is answered by the tunnel's client.
  if (tunnelled && stored.status == 200 && options_.tunnels->deliver(std::move(request), respond)) {
    return;
  }
  respond(std::move(stored));
}

HttpResponse Service::answer(HttpRequest r) {
  if (!options_.testHooks) return route(r);
  if (r.path.starts_with("/_sandbox/")) return hooks(r);
  received_.add(r);
  std::optional<Fault> fault = faults_.take(r.method, r.path);
  if (!fault) return route(r);
  if (fault->status) return faultAnswer(*fault);
  return applyFault(*fault, route(r));
}

HttpResponse Service::route(HttpRequest& r) {
  std::string_view path = r.path;
  if (path.starts_with("/t/")) {
    std::string_view rest = path.substr(3);
    auto token = percentDecode(rest.substr(0, rest.find('/')), false);
    if (!token || token->empty()) return refusal(404, "endpoint.not_found");
    return ingest(r, *token);
  }
  if (isReleasePath(r.path)) return releaseAnswer(options_.releases, r);
  if (path.starts_with("/api/")) return api(r);
  if (path == "/device") {
    if (r.method == "GET" || r.method == "HEAD") return devicePage(r);
    if (r.method == "POST") return deviceDecision(r);
    return methodNotAllowed("GET, HEAD, POST");
  }
  return notFound();
}

std::string Service::ingestURL(const std::string& token) const {
  std::string path = "/t/" + token;
  return options_.pathIngestURLs ? path : options_.origin + path;
}

HttpResponse Service::ingest(HttpRequest& r, const std::string& token) {
  StoredRequest q;
  q.receivedAt = std::chrono::system_clock::now();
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
  q.responseStatus = 200;
  q.responseSource = "sandbox";
  std::optional<int64_t> id = store_.ingest(token, std::move(q));
  if (!id) return refusal(404, "endpoint.not_found");
  return jsonObject(200, [&](json::Writer& w) {
    w.member("ok", true);
    w.member("request_id", *id);
  });
}

HttpResponse Service::api(const HttpRequest& r) {
  std::string_view path = r.path;
  if (path == "/api/v1/auth/device/code") {
    return r.method == "POST" ? deviceCode(r) : methodNotAllowed("POST");
  }
  if (path == "/api/v1/auth/device/token") {
    return r.method == "POST" ? deviceToken(r) : methodNotAllowed("POST");
  }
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
  if ((*segs)[1] != "requests" || segs->size() > 3) return notFound();
  if (!get) return methodNotAllowed("GET, HEAD");

  if (segs->size() == 3) {
    std::optional<int64_t> id = parseCount((*segs)[2]);
    if (!id) return refusal(404, "request.not_found");
    StoredRequest q;
    Lookup l = store_.request(account.id, token, *id, q);
    if (l == Lookup::notFound && store_.hasEndpoint(token)) return refusal(404, "request.not_found");
    if (l != Lookup::found) return lookupRefusal(l, "endpoint.not_found");
    return jsonObject(200, [&](json::Writer& w) { requestMembers(w, q); });
  }

  std::vector<Pair> query = parseQuery(r.query);
  int64_t before = 0;
  size_t limit = kDefaultPageSize;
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
  if (Lookup l = store_.requests(account.id, token, 0, 0, none); l != Lookup::found) {
    return lookupRefusal(l, "endpoint.not_found");
  }
  HttpResponse r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  r.chunks = std::move(stream);
  return r;
}

HttpResponse Service::streamHook(const HttpRequest& r) {
  if (r.method == "GET") {
    auto endpoint = lookup(parseQuery(r.query), "endpoint");
    if (!endpoint || endpoint->empty()) return refusal(400, "request.invalid_endpoint");
    size_t open = options_.streams->count(*endpoint);
    return jsonObject(200, [&](json::Writer& w) { w.member("open", static_cast<int64_t>(open)); });
  }
  if (r.method != "POST") return methodNotAllowed("GET, POST");
  StreamHookRequest h;
  if (!decodeBody(r, h)) return invalidJSON();
  if (h.action == "keepalive") {
    options_.streams->setKeepAlive(h.enabled);
    return okAnswer();
  }
  if (h.endpoint.empty()) return refusal(400, "request.invalid_endpoint");
  if (h.action == "end") {
    options_.streams->end(h.endpoint);
  } else if (h.action == "raw") {
    options_.streams->sendRaw(h.endpoint, h.text);
  } else if (h.action == "status" && h.status >= 100 && h.status <= 599) {
    Fault refuse;
    refuse.method = "GET";
    refuse.path = "/api/v1/endpoints/" + h.endpoint + "/stream";
    refuse.status = h.status;
    faults_.add(std::move(refuse));
  } else {
    return refusal(400, "request.invalid_action");
  }
  return okAnswer();
}

HttpResponse Service::deviceCode(const HttpRequest& r) {
  DeviceInfo info;
  if (!decodeBody(r, info)) return invalidJSON();
  DeviceGrant g = store_.startDevice(info.clientVersion, info.os, info.host);
  std::string page = options_.origin + "/device";
  auto expiresIn = std::chrono::ceil<std::chrono::seconds>(g.expiresAt - std::chrono::steady_clock::now());
  return jsonObject(200, [&](json::Writer& w) {
    w.member("device_code", g.deviceCode);
    w.member("user_code", g.userCode);
    w.member("verification_uri", page);
    w.member("verification_uri_complete", page + "?user_code=" + g.userCode);
    w.member("expires_in", std::max<int64_t>(1, expiresIn.count()));
    w.member("interval", static_cast<int64_t>(g.interval.count()));
  });
}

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
    case PollOutcome::notFound:
      break;
  }
  return refusal(400, "auth.device.not_found");
}

namespace {

// The grant a confirmation page can still decide.
std::optional<DeviceGrant> pendingGrant(const Store& store, const std::string& userCode) {
  std::optional<DeviceGrant> grant = store.deviceByUserCode(userCode);
  if (!grant || grant->state != DeviceState::pending) return std::nullopt;
  return grant;
}

HttpResponse codeGone() {
  return html(404, page("Вход в quillmar",
                        "<p>Код не найден, истёк или уже использован. Начните вход заново.</p>\n"));
}

// The page that approves or denies `grant`, after `notice` (HTML). What was typed into the
// token field is never written back into it.
HttpResponse confirmationPage(int status, const DeviceGrant& grant, std::string_view notice) {
  auto row = [](std::string_view label, const std::string& value) {
    return value.empty() ? std::string()
                         : fmt::format("<li>{}: {}</li>", label, escapeHTML(value));
  };
  std::string content = fmt::format(
      "<p>Проверьте, что в терминале показан тот же код:</p>\n<p class=\"code\">{}</p>\n"
      "<ul>{}{}{}</ul>\n{}"
      "<form method=\"post\" action=\"/device\">"
      "<input type=\"hidden\" name=\"user_code\" value=\"{}\">"
      "<input type=\"hidden\" name=\"nonce\" value=\"{}\">"
      "<p>Вход подтверждает владелец аккаунта: введите его API-токен (quillmar-sandbox печатает "
      "его при запуске, если токен не задан флагом --token или --token-file).</p>"
      "<p><label>API-токен аккаунта: <input type=\"password\" name=\"token\" "
      "autocomplete=\"off\" required></label></p>"
      "<button type=\"submit\" name=\"action\" value=\"approve\">Подтвердить вход</button>"
      "<button type=\"submit\" name=\"action\" value=\"deny\" formnovalidate>Отклонить</button>"
      "</form>\n",
      escapeHTML(grant.userCode), row("Клиент", grant.clientVersion), row("Система", grant.os),
      row("Компьютер", grant.host), notice, escapeHTML(grant.userCode),
      escapeHTML(grant.formNonce));
  return html(status, page("Подтвердите вход", content));
}

}  // namespace

HttpResponse Service::devicePage(const HttpRequest& r) {
  std::optional<std::string> code = lookup(parseQuery(r.query), "user_code");
  std::optional<DeviceGrant> grant = code ? pendingGrant(store_, *code) : std::nullopt;
  if (!grant) {
    std::string notice = code ? "<p>Код не найден, истёк или уже использован.</p>\n" : "";
    std::string form =
        "<form method=\"get\" action=\"/device\"><p><label>Код из терминала: <input "
        "name=\"user_code\" autocomplete=\"off\" autofocus></label></p>"
        "<p><button type=\"submit\">Продолжить</button></p></form>\n";
    return html(code ? 404 : 200, page("Вход в quillmar", notice + form));
  }
  return confirmationPage(200, *grant, "");
}

HttpResponse Service::deviceDecision(const HttpRequest& r) {
  std::vector<Pair> form = parseQuery(r.body);
  std::string code = lookup(form, "user_code").value_or("");
  std::string action = lookup(form, "action").value_or("");
  if (action != "approve" && action != "deny") {
    return html(400, page("Вход в quillmar", "<p>Неизвестное действие.</p>\n"));
  }
  bool approve = action == "approve";
  // The page and its nonce are open to anyone who can reach the sandbox, so approving, which
  // hands out a token for the account, takes the account's own token, the way a hosted service
  // takes a signed-in person. Denying only ends a login attempt its requester can start again,
  // and whoever is shown a code they did not ask for must be able to refuse it.
  std::string accountID = options_.accountID;
  if (approve) {
    std::optional<Account> account = store_.authenticate(lookup(form, "token").value_or(""));
    if (!account) {
      std::optional<DeviceGrant> grant = pendingGrant(store_, code);
      if (!grant) return codeGone();
      return confirmationPage(
          403, *grant,
          "<p role=\"alert\"><strong>Токен не подошёл: вход не подтверждён.</strong></p>\n");
    }
    accountID = account->id;
  }
  if (!store_.decideDevice(code, approve, accountID, lookup(form, "nonce").value_or(""))) {
    return codeGone();
  }
  if (approve) {
    return html(200, page("Вход подтверждён", "<p>Можно вернуться в терминал.</p>\n"));
  }
  return html(200, page("Вход отклонён", "<p>Клиент не получит доступ к аккаунту.</p>\n"));
}

// The control API never gives credentials back out: a test learns whether the right token was
// sent, not the token.
Pair Service::shownHeader(const Pair& h) const {
  HttpRequest probe;
  probe.headers = {h};
  if (probe.header("Authorization").empty()) return h;
  std::optional<std::string> token = bearerToken(probe);
  bool valid = token && store_.authenticate(*token);
  return Pair{h.name, valid ? "[valid token]" : "[invalid token]"};
}

HttpResponse Service::hooks(const HttpRequest& r) {
  std::string_view path = r.path;
  if (path == "/_sandbox/tunnel" && options_.tunnels) return options_.tunnels->hook(r);
  if (path == "/_sandbox/streams" && options_.streams) return streamHook(r);
  if (path == "/_sandbox/faults") {
    if (r.method == "DELETE") {
      faults_.clear();
      return okAnswer();
    }
    if (r.method != "POST") return methodNotAllowed("POST, DELETE");
    FaultRequest f;
    if (!decodeBody(r, f)) return invalidJSON();
    if (!f.bodyBase64.empty()) {
      auto bytes = base::base64::decode(f.bodyBase64);
      if (!bytes) return refusal(400, "request.invalid_fault");
      f.body = std::move(*bytes);
    }
    if (!f.path.starts_with('/') || f.count < 1 || (f.status && (*f.status < 100 || *f.status > 599)) ||
        f.delayMS < 0 || f.delayMS > 600'000 ||
        (f.cutAfter && (*f.cutAfter < 1 || *f.cutAfter > kMaxAPIBody * 16)) ||
        !std::all_of(f.headers.begin(), f.headers.end(),
                     [](const auto& h) { return headerFits(h.first, h.second); })) {
      return refusal(400, "request.invalid_fault");
    }
    Fault fault{f.method, f.path, f.count, f.status, {}, f.body,
                std::chrono::milliseconds(f.delayMS), f.drop, std::move(f.chunks), f.cutAfter};
    for (const auto& [name, value] : f.headers) fault.headers.push_back({name, value});
    faults_.add(std::move(fault));
    return okAnswer();
  }
  if (path == "/_sandbox/generate") {
    return r.method == "POST" ? generateHook(store_, r) : methodNotAllowed("POST");
  }
  if (path == "/_sandbox/device") {
    if (r.method != "POST") return methodNotAllowed("POST");
    DeviceHookRequest d;
    if (!decodeBody(r, d)) return invalidJSON();
    bool done = false;
    if (d.action == "approve" || d.action == "deny") {
      done = store_.decideDevice(d.userCode, d.action == "approve", options_.accountID, std::nullopt);
    } else if (d.action == "expire") {
      done = store_.expireDevice(d.userCode);
    } else {
      return refusal(400, "request.invalid_action");
    }
    if (!done) return refusal(404, "auth.device.not_found");
    return okAnswer();
  }
  if (path == "/_sandbox/received") {
    if (r.method == "DELETE") {
      received_.clear();
      return okAnswer();
    }
    if (r.method != "GET") return methodNotAllowed("GET, DELETE");
    std::vector<HttpRequest> all = received_.all();
    return jsonObject(200, [&](json::Writer& w) {
      w.key("items");
      w.array([&] {
        for (const HttpRequest& q : all) {
          w.object([&] {
            w.member("method", q.method);
            w.member("path", q.path);
            w.member("query_raw", q.query);
            w.key("headers");
            w.array([&] {
              for (const Pair& h : q.headers) toJSON(w, shownHeader(h));
            });
            w.member("body", q.body);
            w.member("body_size", q.bodySize);
          });
        }
      });
    });
  }
  return notFound();
}

}  // namespace quillmar::sandbox
