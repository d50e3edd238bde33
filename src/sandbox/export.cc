/*
 * Turns a range of stored requests into a download, and fills an endpoint with made-up ones.
 * exportAnswer checks the query, has the store resolve period and limit to a range of request
 * numbers, and returns a response whose body is still to be made. The server then pulls the pieces
 * from ExportSource, which reads the store as it goes, so the store must outlive the download.
 * generateHook works in the other direction and puts its requests in through Store::ingest.
 */
#include "sandbox/export.h"

#include <algorithm>
#include <optional>

#include "base/base64.h"
#include "base/timetext.h"
#include "base/utf8.h"
#include "json/json.h"
#include "sandbox/answers.h"
#include "sandbox/records.h"
#include "sandbox/text.h"

namespace quillmar::sandbox {

namespace {

// Pieces are about this large: big enough that sending is cheap, small enough that an export of
// any size costs the sandbox no more memory than one piece and one request.
constexpr size_t kPieceBytes = 64 * 1024;

// Synthetic requests a single generate call may store.
constexpr int64_t kMaxGenerated = 1'000'000;

// An end that is not set leaves the period open on that side.
struct Period {
  std::optional<SystemTime> from;
  std::optional<SystemTime> to;
};

// A missing and an empty parameter both mean an open end. `bad` is set on text that does not parse
// and is not reset here, so one flag can serve both ends.
std::optional<base::Time> periodEnd(const std::vector<Pair>& query, std::string_view name,
                                    bool& bad) {
  std::optional<std::string> text = lookup(query, name);
  if (!text || text->empty()) return std::nullopt;
  base::Result<base::Time> t = base::parseRFC3339(*text);
  if (!t) {
    bad = true;
    return std::nullopt;
  }
  return *t;
}

// A period end as the store's clock holds it; ends beyond the clock's range are clamped.
std::optional<SystemTime> onClock(const std::optional<base::Time>& t) {
  if (!t) return std::nullopt;
  static const base::Time earliest = base::Time::FromSystem(SystemTime::min());
  static const base::Time latest = base::Time::FromSystem(SystemTime::max());
  // The range tests come before toSystem, which then sees just the times strictly between the two
  // ends. Where the clock counts nanoseconds in 64 bits it ends in 2262, so a `to` in the year
  // 9999 becomes SystemTime::max().
  if (*t <= earliest) return SystemTime::min();
  if (*t >= latest) return SystemTime::max();
  return t->toSystem();
}

// "http" or "https" and the authority of a URL such as the sandbox's origin.
std::pair<std::string_view, std::string_view> schemeAndHost(std::string_view origin) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return {"http", origin};
  return {origin.substr(0, sep), origin.substr(sep + 3)};
}

// Written as an array of name and value objects, not as one object, so that repeated names and
// their order survive.
void writePairs(json::Writer& w, std::string_view name, const std::vector<Pair>& pairs) {
  w.key(name);
  w.array([&] {
    for (const Pair& p : pairs) {
      w.object([&] {
        w.member("name", p.name);
        w.member("value", p.value);
      });
    }
  });
}

// One HAR 1.2 entry. Bodies that are not UTF-8 text travel in base64, marked by "encoding" the
// way HAR marks encoded response content.
void writeHAREntry(json::Writer& w, const StoredRequest& q, std::string_view origin) {
  auto [scheme, originHost] = schemeAndHost(origin);
  std::string url = std::string(scheme) + "://" +
                    (q.host.empty() ? std::string(originHost) : q.host) + q.path +
                    (q.queryRaw.empty() ? "" : "?" + q.queryRaw);
  w.object([&] {
    w.member("startedDateTime", base::formatRFC3339(localTime(q.receivedAt)));
    w.member("time", int64_t{0});
    w.key("request");
    w.object([&] {
      w.member("method", q.method);
      w.member("url", url);
      w.member("httpVersion", q.httpVersion);
      w.key("cookies");
      w.array([] {});
      writePairs(w, "headers", q.headers);
      writePairs(w, "queryString", q.query);
      if (!q.body.empty()) {
        w.key("postData");
        w.object([&] {
          w.member("mimeType", q.contentType);
          if (base::utf8::valid(q.body)) {
            w.member("text", q.body);
          } else {
            // A JSON string holds Unicode text, so other bytes cannot go in as they are.
            w.member("text", base::base64::encode(q.body));
            w.member("encoding", "base64");
          }
        });
      }
      // HAR uses -1 for a size that is not known. The body size is the stored field, not the
      // length of the text above, which may be base64.
      w.member("headersSize", int64_t{-1});
      w.member("bodySize", q.bodySize);
    });
    w.key("response");
    w.object([&] {
      w.member("status", int64_t{q.responseStatus});
      w.member("statusText", "");
      w.member("httpVersion", "HTTP/1.1");
      w.key("cookies");
      w.array([] {});
      w.key("headers");
      w.array([] {});
      w.key("content");
      w.object([&] {
        w.member("size", int64_t{0});
        w.member("mimeType", "");
      });
      w.member("redirectURL", "");
      w.member("headersSize", int64_t{-1});
      w.member("bodySize", int64_t{-1});
    });
    w.key("cache");
    w.object([] {});
    w.key("timings");
    w.object([&] {
      w.member("send", int64_t{0});
      w.member("wait", int64_t{0});
      w.member("receive", int64_t{0});
    });
  });
}

// Writes the export as the server asks for it: a HAR document's opening as the first piece,
// then the requests in numeric order a piece at a time, each read from the store only when its
// piece is made. Requests dropped from the store meanwhile are left out.
class ExportSource final : public ChunkSource {
 public:
  // Keeps its own copies of the strings, because the pieces are made after exportAnswer has
  // returned.
  ExportSource(Store& store, std::string accountID, std::string token, IDRange range, bool har,
               std::string origin)
      : store_(store),
        accountID_(std::move(accountID)),
        token_(std::move(token)),
        next_(range.first),
        last_(range.last),
        har_(har),
        origin_(std::move(origin)) {}

  void next(Give give) override {
    if (state_ == State::done) return give(std::nullopt);
    std::string piece;
    if (state_ == State::start) {
      // The state moves on before `give` is called, since that call may ask for the next piece
      // before it returns.
      state_ = State::requests;
      if (har_) {
        piece =
            R"({"log":{"version":"1.2","creator":{"name":"quillmar-sandbox","version":"1"},"entries":[)";
        return give(std::move(piece));
      }
    }
    StoredRequest q;
    // The size is tested before a request is added, so a piece can exceed kPieceBytes by up to one
    // entry.
    while (piece.size() < kPieceBytes && next_ <= last_) {
      // next_ advances whether or not the request is found, so a dropped one leaves a gap and
      // cannot stall the loop.
      if (store_.request(accountID_, token_, next_++, q) != Lookup::found) continue;
      append(piece, q);
    }
    // The closing brackets travel with the last entries, or alone when there are none; the call
    // after this one reports the end.
    if (next_ > last_) {
      if (har_) piece += "]}}\n";
      state_ = State::done;
    }
    give(std::move(piece));
  }

 private:
  enum class State { start, requests, done };

  void append(std::string& piece, const StoredRequest& q) {
    json::Writer w(piece);
    if (har_) {
      // The entries array spans many pieces and each entry has a fresh Writer, which knows nothing
      // of the entry before it. The comma is therefore set by hand, and first_ carries over from
      // piece to piece.
      if (!first_) piece += ',';
      writeHAREntry(w, q, origin_);
    } else {
      w.object([&] { requestMembers(w, q); });
      piece += '\n';
    }
    first_ = false;
  }

  Store& store_;
  std::string accountID_;
  std::string token_;
  // The number of the request to try next; last_ itself still belongs to the range.
  int64_t next_;
  int64_t last_;
  bool har_;
  std::string origin_;
  State state_ = State::start;
  bool first_ = true;
};

// Members the decoder does not set keep these values, so without a count nothing is stored.
struct GenerateRequest {
  std::string endpoint;
  int64_t count = 0;
  int64_t bodyBytes = 64;
  int64_t stepMS = 1;
};

// Ties the names used in the JSON to the members; the pointer just selects the overload and is not
// read.
constexpr auto jsonMembers(const GenerateRequest*) {
  return json::members(json::field("endpoint", &GenerateRequest::endpoint),
                       json::field("count", &GenerateRequest::count),
                       json::field("body_bytes", &GenerateRequest::bodyBytes),
                       json::field("step_ms", &GenerateRequest::stepMS));
}

// A JSON body of about `bytes` bytes that differs from request to request.
std::string syntheticBody(int64_t n, size_t bytes) {
  // The padding makes up what the frame lacks, with 2 bytes kept for the closing quote and brace.
  // For n = 1 the frame is 34 bytes, so asking for 64 adds 28 and gives 64; asking for 10 adds
  // none and gives 36.
  std::string body = R"({"event":"synthetic","n":)" + std::to_string(n) + R"(,"pad":")";
  body.append(bytes > body.size() + 2 ? bytes - body.size() - 2 : 0, 'x');
  body += "\"}";
  return body;
}

}  // namespace

HttpResponse exportAnswer(Store& store, const std::string& accountID, const std::string& token,
                          const std::string& query, const std::string& origin) {
  std::vector<Pair> q = parseQuery(query);
  std::string format = lookup(q, "format").value_or("jsonl");
  if (format != "jsonl" && format != "har") return refusal(400, "export.format.invalid");
  bool bad = false;
  std::optional<base::Time> from = periodEnd(q, "from", bad);
  std::optional<base::Time> to = periodEnd(q, "to", bad);
  // The period excludes its end, so equal ends would hold nothing and are refused like reversed
  // ones.
  if (bad || (from && to && *from >= *to)) return refusal(400, "export.period.invalid");
  Period period{onClock(from), onClock(to)};
  size_t cap = store.limits().maxExport;
  size_t limit = cap;
  if (auto text = lookup(q, "limit"); text && !text->empty()) {
    std::optional<int64_t> n = parseCount(*text);
    if (!n) return refusal(400, "export.limit.invalid");
    // Zero leaves the cap in force, and a larger number is lowered to it: with a cap of 1000, "0"
    // and "5000" both give 1000 and "20" gives 20.
    if (*n > 0) limit = std::min(cap, static_cast<size_t>(*n));
  }
  IDRange range;
  Lookup l = store.periodRange(accountID, token, period.from, period.to, limit, range);
  if (l == Lookup::forbidden) return refusal(403, "endpoint.forbidden");
  if (l != Lookup::found) return refusal(404, "endpoint.not_found");

  HttpResponse r;
  bool har = format == "har";
  r.headers = {{"Content-Type", har ? "application/json" : "application/x-ndjson"},
               {"X-Export-Limit", std::to_string(cap)}};
  r.chunks = std::make_shared<ExportSource>(store, accountID, token, range, har, origin);
  return r;
}

HttpResponse generateHook(Store& store, const HttpRequest& r) {
  GenerateRequest g;
  if (json::decode(r.body, g)) return refusal(400, "request.invalid_json");
  if (g.count < 0 || g.count > kMaxGenerated || g.bodyBytes < 0 ||
      static_cast<uint64_t>(g.bodyBytes) > store.limits().maxBody || g.stepMS < 0) {
    return refusal(400, "request.invalid_generate");
  }
  // Asked once before the loop, so an unknown endpoint is refused even when the count is 0.
  if (!store.hasEndpoint(g.endpoint)) return refusal(404, "endpoint.not_found");
  SystemTime now = std::chrono::system_clock::now();
  for (int64_t i = 0; i < g.count; ++i) {
    StoredRequest q;
    // Counts back from one fixed `now`, oldest first. With a count of 3 and a step of 1000 the
    // requests lie 2000, 1000 and 0 ms back.
    q.receivedAt = now - std::chrono::milliseconds(g.stepMS * (g.count - 1 - i));
    q.method = "POST";
    q.path = "/t/" + g.endpoint;
    q.host = std::string(r.header("Host"));
    q.httpVersion = "HTTP/1.1";
    q.remoteIP = "127.0.0.1";
    q.contentType = "application/json";
    q.body = syntheticBody(i + 1, static_cast<size_t>(g.bodyBytes));
    q.bodySize = static_cast<int64_t>(q.body.size());
    q.headers = {{"Host", q.host},
                 {"Content-Type", q.contentType},
                 {"Content-Length", std::to_string(q.bodySize)}};
    q.responseSource = "sandbox";
    store.ingest(g.endpoint, std::move(q));
  }
  return jsonObject(200, [&](json::Writer& w) {
    w.member("ok", true);
    w.member("count", g.count);
  });
}

}  // namespace quillmar::sandbox
