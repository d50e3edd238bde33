/*
 * Lets a test script how the sandbox misbehaves and look at what it received. A request outside
 * the control API goes through TestHooks::arrived, which logs it and takes a matching fault;
 * applyFault then alters the route's answer, or faultAnswer replaces it. TestHooks::control serves
 * the other side, filling and clearing the same fault table and log and acting on the store and
 * the hubs. Table and log each have their own lock, so control calls and ordinary requests may run
 * on different threads.
 */
#include "sandbox/hooks.h"

#include <algorithm>
#include <map>
#include <memory>

#include "base/base64.h"
#include "json/json.h"
#include "sandbox/answers.h"
#include "sandbox/export.h"
#include "sandbox/records.h"
#include "sandbox/stream.h"
#include "sandbox/text.h"
#include "sandbox/tunnel.h"

namespace quillmar::sandbox {

void FaultTable::add(Fault fault) {
  std::lock_guard lock(mu_);
  // Appending keeps the faults in the order they were scripted, which take relies on to find the
  // oldest.
  faults_.push_back(std::move(fault));
}

void FaultTable::clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

// A fault with a count of 2 serves two matching requests and is then removed. Until that happens,
// a later fault for the same method and path waits behind it.
std::optional<Fault> FaultTable::take(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  if (faults_.empty()) return std::nullopt;
  auto it = std::find_if(faults_.begin(), faults_.end(), [&](const Fault& f) {
    return f.path == path && (f.method.empty() || f.method == method);
  });
  if (it == faults_.end()) return std::nullopt;
  // Copied before the erase, which would leave `it` dangling. The copy still has the count from
  // before this use.
  Fault taken = *it;
  if (--it->count <= 0) faults_.erase(it);
  return taken;
}

namespace {

// Hands out fixed pieces one at a time; the server asks for them one after another.
class PieceList final : public ChunkSource {
 public:
  // Copies the pieces, because the fault they come from may be gone before the answer is sent.
  explicit PieceList(const std::vector<std::string>& pieces)
      : pieces_(pieces.begin(), pieces.end()) {}

  void next(Give give) override {
    if (pieces_.empty()) return give(std::nullopt);
    std::string piece = std::move(pieces_.front());
    // The piece is off the list before `give` runs, which may ask for the next one at once.
    pieces_.pop_front();
    give(std::move(piece));
  }

 private:
  std::deque<std::string> pieces_;
};

// The first `limit` bytes of another source, gathered into one piece: the server cuts the
// connection after the first piece of a dropped answer, so the peer gets exactly those bytes.
class FirstBytes final : public ChunkSource, public std::enable_shared_from_this<FirstBytes> {
 public:
  FirstBytes(std::shared_ptr<ChunkSource> inner, size_t limit)
      : inner_(std::move(inner)), limit_(limit) {}

  void next(Give give) override {
    if (done_) return give(std::nullopt);
    // The inner source may answer later and from another thread, so the callback holds a shared
    // pointer to this object. That requires the object to be owned by a shared_ptr, as applyFault
    // creates it.
    inner_->next(
        [self = shared_from_this(), give = std::move(give)](std::optional<std::string> piece) {
          // Takes no more than is still wanted: with a limit of 10, pieces of 6 and 8 bytes add 6
          // and then 4. The subtraction cannot wrap, because another piece is asked for only while
          // the total is below the limit.
          if (piece) self->gathered_.append(*piece, 0, self->limit_ - self->gathered_.size());
          if (piece && self->gathered_.size() < self->limit_) return self->next(give);
          // Reached when the limit is met or the inner source has ended; in the second case the
          // piece is shorter than the limit.
          self->done_ = true;
          give(std::move(self->gathered_));
        });
  }

 private:
  std::shared_ptr<ChunkSource> inner_;
  size_t limit_;
  std::string gathered_;
  bool done_ = false;
};

}  // namespace

HttpResponse applyFault(const Fault& fault, HttpResponse answer) {
  // Added after the route's own headers without replacing any, so a name the route already set
  // appears twice.
  for (const Pair& h : fault.headers) answer.headers.push_back(h);
  answer.delay = fault.delay;
  answer.drop = fault.drop;
  // Scripted pieces go in before the cut is applied, so cutAfter works on them as well as on a
  // route's own chunked body. An answer without chunks ignores cutAfter.
  if (fault.chunks) answer.chunks = std::make_shared<PieceList>(*fault.chunks);
  if (fault.cutAfter && answer.chunks) {
    answer.chunks = std::make_shared<FirstBytes>(std::move(answer.chunks), *fault.cutAfter);
    // FirstBytes hands over everything in one piece, and `drop` makes the server hang up after it,
    // whatever the fault's own `drop` says.
    answer.drop = true;
  }
  return answer;
}

HttpResponse faultAnswer(const Fault& fault) {
  HttpResponse r;
  // Falls back to 500 if called with a fault that has no status.
  r.status = fault.status.value_or(500);
  r.body = fault.body;
  return applyFault(fault, std::move(r));
}

void ReceivedLog::add(HttpRequest request) {
  // The cut is made before the lock is taken, so other threads do not wait for it. bodySize is
  // left alone and still tells how much the sender sent.
  if (request.body.size() > kMaxBody) {
    request.body.resize(kMaxBody);
    // A shortened string keeps its whole allocation: without this each entry could hold the
    // full body it was cut from.
    request.body.shrink_to_fit();
    request.bodyTruncated = true;
  }
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(request));
  while (entries_.size() > kMaxEntries) entries_.pop_front();
}

// Returns a copy, so the caller can go through it without holding the lock.
std::vector<HttpRequest> ReceivedLog::all() const {
  std::lock_guard lock(mu_);
  return {entries_.begin(), entries_.end()};
}

void ReceivedLog::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

namespace {

// A fault as the control API is sent it: Fault's members, but the headers come as an object,
// the delay in milliseconds and the body possibly in base64.
struct FaultRequest : Fault {
  // As a map it holds one value per name, and the headers reach the fault sorted by name.
  std::map<std::string, std::string> headerMap;
  std::string bodyBase64;  // a body that is not text
  int64_t delayMS = 0;
};
constexpr auto jsonMembers(const FaultRequest*) {
  return json::members(
      json::field("method", &FaultRequest::method), json::field("path", &FaultRequest::path),
      json::field("count", &FaultRequest::count), json::field("status", &FaultRequest::status),
      json::field("headers", &FaultRequest::headerMap), json::field("body", &FaultRequest::body),
      json::field("body_base64", &FaultRequest::bodyBase64),
      json::field("delay_ms", &FaultRequest::delayMS), json::field("drop", &FaultRequest::drop),
      json::field("chunks", &FaultRequest::chunks),
      json::field("cut_after", &FaultRequest::cutAfter));
}

struct DeviceHookRequest {
  std::string userCode;
  std::string action;
};
constexpr auto jsonMembers(const DeviceHookRequest*) {
  return json::members(json::field("user_code", &DeviceHookRequest::userCode),
                       json::field("action", &DeviceHookRequest::action));
}

// POST /_sandbox/streams: {"action": "end" | "raw" | "keepalive" | "status", ...}; GET with
// ?endpoint= tells how many streams of it are open.
struct StreamHookRequest {
  std::string action;
  std::string endpoint;
  std::string text;     // raw: sent as it is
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

// A scripted header must still be one header line.
bool headerFits(const std::string& name, const std::string& value) {
  // A line break inside a name or value would start another header line, and a space or colon
  // would end the name early: "X-Test: a" is refused as a name, but "X-Test" with the value "a: b"
  // passes.
  auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  return !name.empty() && name.find_first_of(" :") == std::string::npos &&
         std::none_of(name.begin(), name.end(), bad) &&
         std::none_of(value.begin(), value.end(), bad);
}

}  // namespace

TestHooks::TestHooks(Store& store, HookTargets targets)
    : store_(store), targets_(std::move(targets)) {}

std::optional<Fault> TestHooks::arrived(const HttpRequest& r) {
  // Logged before a fault is looked up, so requests whose route is never run are in the log too.
  received_.add(r);
  return faults_.take(r.method, r.path);
}

HttpResponse TestHooks::control(const HttpRequest& r) {
  std::string_view path = r.path;
  // Without a hub these two paths fall through to the not-found answer, which also means that
  // streams() can rely on having one.
  if (path == "/_sandbox/tunnel" && targets_.tunnels) return targets_.tunnels->hook(r);
  if (path == "/_sandbox/streams" && targets_.streams) return streams(r);
  if (path == "/_sandbox/faults") return faults(r);
  if (path == "/_sandbox/generate") {
    // The method is checked here because generateHook does not look at it.
    return r.method == "POST" ? generateHook(store_, r) : methodNotAllowed("POST");
  }
  if (path == "/_sandbox/device") return device(r);
  if (path == "/_sandbox/received") return received(r);
  return notFound();
}

HttpResponse TestHooks::faults(const HttpRequest& r) {
  if (r.method == "DELETE") {
    faults_.clear();
    return okAnswer();
  }
  if (r.method != "POST") return methodNotAllowed("POST, DELETE");
  FaultRequest f;
  if (!decodeBody(r, f)) return invalidJSON();
  // When both forms of the body are sent, the base64 one wins.
  if (!f.bodyBase64.empty()) {
    auto bytes = base::base64::decode(f.bodyBase64);
    if (!bytes) return refusal(400, "request.invalid_fault");
    f.body = std::move(*bytes);
  }
  // All checks come before the fault is added, so a refused one leaves the table as it was. The
  // path must match a request's path exactly, which has no query. The delay may be up to 600,000
  // ms, ten minutes, and cutAfter up to 16 times kMaxAPIBody, 16 MiB.
  if (!f.path.starts_with('/') || f.count < 1 ||
      (f.status && (*f.status < 100 || *f.status > 599)) || f.delayMS < 0 || f.delayMS > 600'000 ||
      (f.cutAfter && (*f.cutAfter < 1 || *f.cutAfter > kMaxAPIBody * 16)) ||
      !std::all_of(f.headerMap.begin(), f.headerMap.end(),
                   [](const auto& h) { return headerFits(h.first, h.second); })) {
    return refusal(400, "request.invalid_fault");
  }
  // Delay and headers must be moved into the inherited members before the add, which keeps the
  // Fault part alone.
  f.delay = std::chrono::milliseconds(f.delayMS);
  for (const auto& [name, value] : f.headerMap) f.headers.push_back({name, value});
  faults_.add(std::move(f));  // the Fault it carries
  return okAnswer();
}

HttpResponse TestHooks::streams(const HttpRequest& r) {
  StreamHub& hub = *targets_.streams;
  if (r.method == "GET") {
    auto endpoint = lookup(parseQuery(r.query), "endpoint");
    if (!endpoint || endpoint->empty()) return refusal(400, "request.invalid_endpoint");
    size_t open = hub.count(*endpoint);
    return jsonObject(200, [&](json::Writer& w) { w.member("open", static_cast<int64_t>(open)); });
  }
  if (r.method != "POST") return methodNotAllowed("GET, POST");
  StreamHookRequest h;
  if (!decodeBody(r, h)) return invalidJSON();
  // Handled before the endpoint check, because this setting is for the whole hub and needs no
  // endpoint.
  if (h.action == "keepalive") {
    hub.setKeepAlive(h.enabled);
    return okAnswer();
  }
  if (h.endpoint.empty()) return refusal(400, "request.invalid_endpoint");
  if (h.action == "end") {
    hub.end(h.endpoint);
  } else if (h.action == "raw") {
    hub.sendRaw(h.endpoint, h.text);
  } else if (h.action == "status" && h.status >= 100 && h.status <= 599) {
    // Refusing a stream is an ordinary fault on the stream's path. Its default count of 1 makes it
    // affect one request, and it queues behind earlier faults that match the same request. A
    // status outside 100 to 599 does not get here and is answered as an invalid action.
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

HttpResponse TestHooks::device(const HttpRequest& r) {
  if (r.method != "POST") return methodNotAllowed("POST");
  DeviceHookRequest d;
  if (!decodeBody(r, d)) return invalidJSON();
  bool done = false;
  if (d.action == "approve" || d.action == "deny") {
    // Both decisions are made in the name of the account the hooks were set up with, since a
    // control request names none.
    done = store_.decideDevice(d.userCode, d.action == "approve", targets_.accountID, std::nullopt);
  } else if (d.action == "expire") {
    done = store_.expireDevice(d.userCode);
  } else {
    return refusal(400, "request.invalid_action");
  }
  // Either store call reports with false that it changed nothing for this code, and the test sees
  // 404.
  if (!done) return refusal(404, "auth.device.not_found");
  return okAnswer();
}

HttpResponse TestHooks::received(const HttpRequest& r) {
  if (r.method == "DELETE") {
    received_.clear();
    return okAnswer();
  }
  if (r.method != "GET") return methodNotAllowed("GET, DELETE");
  // Works on a copy, so requests arriving while the JSON is written are neither held up nor
  // included.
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

// The control API never gives credentials back out: a test learns whether the right token was
// sent, not the token.
Pair TestHooks::shownHeader(const Pair& h) const {
  // Wrapping the one header in a request of its own reuses the case-insensitive lookup and the
  // token parsing, and judges repeated Authorization headers one by one.
  HttpRequest probe;
  probe.headers = {h};
  // Other headers pass through unchanged, as does an Authorization header with an empty value.
  if (probe.header("Authorization").empty()) return h;
  std::optional<std::string> token = bearerToken(probe);
  // A value bearerToken finds no token in is shown as invalid, without asking the store.
  bool valid = token && store_.authenticate(*token);
  return Pair{h.name, valid ? "[valid token]" : "[invalid token]"};
}

}  // namespace quillmar::sandbox
