// Parsing and writing two documents with our JSON layer and with nlohmann/json in the same
// run: a 1 MiB list of stored request records, and a 30 MiB document holding one base64 body.
// After the runs, each of our figures is printed as a ratio to the matching nlohmann run
// (below 1 means faster), since absolute times on a shared machine drift.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apiclient/records.h"
#include "base/output.h"
#include "json/json.h"
#include "json/tokenizer.h"

// The records are the client's own stored-request records, with their binding. nlohmann's
// binding of them, as its users would write it, goes in their namespace, where nlohmann looks.
namespace quillmar::apiclient {

// value() falls back to its default only when the key is absent; a key present with a value of
// another type, null included, throws.
void from_json(const nlohmann::json& j, Pair& p) {
  p.Name = j.value("name", "");
  p.Value = j.value("value", "");
}
// Each inner brace pair starts with a string, so nlohmann builds an object from the list and not
// an array of arrays.
void to_json(nlohmann::json& j, const Pair& p) { j = {{"name", p.Name}, {"value", p.Value}}; }
void from_json(const nlohmann::json& j, Request& r) {
  r.ID = j.value("id", int64_t{0});
  // at() makes the time the one required field: a record without received_at throws, where the
  // others take a default.
  r.ReceivedAt = *base::parseRFC3339(j.at("received_at").get<std::string>());
  r.Method = j.value("method", "");
  r.Path = j.value("path", "");
  r.BodySize = j.value("body_size", int64_t{0});
  r.ContentType = j.value("content_type", "");
  r.RemoteIP = j.value("remote_ip", "");
  r.ResponseStatus = j.value("response_status", 0);
  r.ResponseSource = j.value("response_source", "");
  r.Host = j.value("host", "");
  r.HTTPVersion = j.value("http_version", "");
  r.QueryRaw = j.value("query_raw", "");
  r.Headers = j.value("headers", std::vector<Pair>{});
  r.Query = j.value("query", std::vector<Pair>{});
  r.BodyBase64 = j.value("body_base64", "");
  r.BodyTruncated = j.value("body_truncated", false);
}
// Empty remote_ip, query_raw and body_base64 are left out altogether, and from_json above turns
// the missing keys back into empty strings.
void to_json(nlohmann::json& j, const Request& r) {
  j = nlohmann::json::object();
  j["id"] = r.ID;
  j["received_at"] = base::formatRFC3339(r.ReceivedAt);
  j["method"] = r.Method;
  j["path"] = r.Path;
  j["body_size"] = r.BodySize;
  j["content_type"] = r.ContentType;
  if (!r.RemoteIP.empty()) j["remote_ip"] = r.RemoteIP;
  j["response_status"] = r.ResponseStatus;
  j["response_source"] = r.ResponseSource;
  j["host"] = r.Host;
  j["http_version"] = r.HTTPVersion;
  if (!r.QueryRaw.empty()) j["query_raw"] = r.QueryRaw;
  // Lists the service left out are written as null, as our encoder does.
  j["headers"] = r.Headers ? nlohmann::json(*r.Headers) : nlohmann::json(nullptr);
  j["query"] = r.Query ? nlohmann::json(*r.Query) : nlohmann::json(nullptr);
  if (!r.BodyBase64.empty()) j["body_base64"] = r.BodyBase64;
  j["body_truncated"] = r.BodyTruncated;
}

}  // namespace quillmar::apiclient

namespace {

using namespace quillmar;
using apiclient::Pair;
using apiclient::Request;

// Adds records until their encoded sizes reach `bytes`, so the list overshoots by less than one
// record, and zero gives an empty list. Nothing here is random: every call with the same size
// yields the same records, which lets the two write benchmarks build their own copies and still do
// equal work.
std::vector<Request> makeRecords(size_t bytes) {
  std::vector<Request> out;
  size_t size = 0;
  for (int64_t id = 1; size < bytes; ++id) {
    Request r;
    r.ID = id;
    r.ReceivedAt = *base::parseRFC3339("2026-09-01T10:00:00.123456+03:00");
    r.Method = "POST";
    r.Path = "/t/ab12cd34/hooks/" + std::to_string(id);
    r.ContentType = "application/json";
    r.RemoteIP = "203.0.113.7";
    r.ResponseStatus = 200;
    r.ResponseSource = "default";
    r.Host = "hooks.example.test";
    r.HTTPVersion = "HTTP/1.1";
    r.QueryRaw = "a=1&b=<2>";
    r.Headers = {
        {"Content-Type", "application/json"},
        {"User-Agent", "sender/1.0 (+https://example.test/bot)"},
        {"X-Signature", "sha256=9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
        {"X-Request-Id", "req-" + std::to_string(id * 7919)}};
    r.Query = {{"a", "1"}, {"b", "<2>"}};
    r.BodyBase64 = "eyJldmVudCI6Im9yZGVyLmNyZWF0ZWQiLCJpZCI6MTIzNDUsInRvdGFsIjo0Mi41MH0=";
    r.BodySize = 48;
    // The extra byte stands for the comma between list elements.
    size += json::encode(r).size() + 1;
    out.push_back(std::move(r));
  }
  return out;
}

// Built once, on first use. The benchmarks fetch it before their timed loop, so its construction
// is not measured.
const std::string& recordsText() {
  static const std::string text = json::encode(makeRecords(1 << 20));
  return text;
}

const std::string& bigBodyText() {
  static const std::string text = [] {
    std::string body;
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    body.reserve(30 << 20);
    // A fixed seed makes the body the same in every run. The unsigned arithmetic wraps at 32 bits,
    // and the character comes from bits 16 to 21 because the lowest bits of such a generator
    // repeat quickly. The first step gives x = 3554416254; shifted right by 16 that is 54236,
    // whose low six bits are 28, so the body starts with 'c'.
    uint32_t x = 12345;
    while (body.size() < (30u << 20)) {
      x = x * 1103515245 + 12345;
      body += alphabet[(x >> 16) & 63];
    }
    return R"({"id":1,"body_base64":")" + body + "\"}";
  }();
  return text;
}

// Called after the timed loop, when iterations() is the full count; the library turns the total
// into a bytes-per-second figure. `n` is the size of one document, the same in each iteration.
void setBytes(benchmark::State& state, size_t n) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Measures building the generic document tree, and also freeing it, since the temporary dies
// inside the loop.
void Records_Parse_quillmar(benchmark::State& state) {
  const std::string& text = recordsText();
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  setBytes(state, text.size());
}
void Records_Parse_nlohmann(benchmark::State& state) {
  const std::string& text = recordsText();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  setBytes(state, text.size());
}
void Records_Decode_quillmar(benchmark::State& state) {
  const std::string& text = recordsText();
  for (auto _ : state) {
    std::vector<Request> records;
    // decode returns an error that tests true on failure. SkipWithError does not leave the loop
    // body; it ends the loop after this pass and marks the run as failed, which keeps it out of
    // the ratios.
    if (json::decode(text, records)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(records);
  }
  setBytes(state, text.size());
}
void Records_Decode_nlohmann(benchmark::State& state) {
  const std::string& text = recordsText();
  for (auto _ : state) {
    // Two steps are timed here: parsing into a tree, then converting it through the from_json
    // functions above. Bad input would throw, so there is no error to check.
    std::vector<Request> records = nlohmann::json::parse(text).get<std::vector<Request>>();
    benchmark::DoNotOptimize(records);
  }
  setBytes(state, text.size());
}
void Records_Write_quillmar(benchmark::State& state) {
  // Static because the library may call this function several times while it settles on an
  // iteration count; the records are then made only once.
  static const std::vector<Request> records = makeRecords(1 << 20);
  size_t n = 0;
  for (auto _ : state) {
    std::string out = json::encode(records);
    n = out.size();
    benchmark::DoNotOptimize(out);
  }
  setBytes(state, n);
}
void Records_Write_nlohmann(benchmark::State& state) {
  static const std::vector<Request> records = makeRecords(1 << 20);
  size_t n = 0;
  for (auto _ : state) {
    // The time covers both building the tree through to_json and dumping it.
    std::string out = nlohmann::json(records).dump();
    n = out.size();
    benchmark::DoNotOptimize(out);
  }
  setBytes(state, n);
}
void BigBody_Parse_quillmar(benchmark::State& state) {
  const std::string& text = bigBodyText();
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  setBytes(state, text.size());
}
void BigBody_Parse_nlohmann(benchmark::State& state) {
  const std::string& text = bigBodyText();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  setBytes(state, text.size());
}
void BigBody_Write_quillmar(benchmark::State& state) {
  // The tree is prepared outside the loop, so only the writing is timed, unlike the record
  // benchmarks, which start from structs.
  static const json::Value doc = *json::parse(bigBodyText());
  size_t n = 0;
  for (auto _ : state) {
    std::string out = json::encode(doc);
    n = out.size();
    benchmark::DoNotOptimize(out);
  }
  setBytes(state, n);
}
void BigBody_Write_nlohmann(benchmark::State& state) {
  static const nlohmann::json doc = nlohmann::json::parse(bigBodyText());
  size_t n = 0;
  for (auto _ : state) {
    std::string out = doc.dump();
    n = out.size();
    benchmark::DoNotOptimize(out);
  }
  setBytes(state, n);
}

// A HAR-shaped export of 16 MiB whose entries are counted while streaming, the way the export
// command counts them: our pull tokenizer skipping each entry, against nlohmann's SAX parser.
const std::string& harText() {
  static const std::string text = [] {
    const std::string& records = recordsText();  // "[{...},{...}]"
    // Drops the outer brackets so that the bare list can be repeated: about 16 copies of the 1 MiB
    // text, each followed by a comma. The last comma then becomes the closing bracket of the
    // array. Record ids repeat between copies, which does not matter for counting.
    std::string entries = records.substr(1, records.size() - 2);
    std::string out = R"({"log":{"version":"1.2","creator":{"name":"quillmar"},"entries":[)";
    while (out.size() < (16u << 20)) {
      out += entries;
      out += ',';
    }
    out.back() = ']';
    out += "}}";
    return out;
  }();
  return text;
}

// Hands out the text in pieces of at most `size` bytes by shrinking a view from the front, and
// returns 0 once it is used up. The text is not copied, so it must outlive the source.
class MemorySource : public json::ByteSource {
 public:
  explicit MemorySource(std::string_view text) : text_(text) {}
  base::Result<size_t> read(char* buf, size_t size) override {
    size_t n = std::min(size, text_.size());
    std::memcpy(buf, text_.data(), n);
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
};

// Returns the number of values in log.entries, or -1 when the document has another shape. For
// harText it steps over the values of "version" and "creator", then enters "entries" and skips one
// whole record per count.
int64_t countEntries(std::string_view text) {
  MemorySource src(text);
  json::Tokenizer t(src);
  // Each next() consumes a token, so the order of these tests is the expected order of the input:
  // root object, its first key "log", then the object under it.
  if (t.next()->kind != json::TokenKind::BeginObject || t.next()->text != "log" ||
      t.next()->kind != json::TokenKind::BeginObject) {
    return -1;
  }
  for (;;) {
    base::Result<json::Token> key = t.next();
    // The end of the log object also lands here, as it is not a string, so a log without "entries"
    // gives -1.
    if (!key || key->kind != json::TokenKind::String) return -1;
    if (key->text != "entries") {
      if (t.skipValue()) return -1;
      continue;
    }
    if (t.next()->kind != json::TokenKind::BeginArray) return -1;
    int64_t n = 0;
    while (!t.skipValue()) ++n;
    return n;
  }
}

// Counts the same entries from parser callbacks. `depth` is the number of open containers: 1
// inside the root, 2 inside log, 3 inside the entries array. An object that starts at depth 3 is
// therefore an entry, while the header and query pairs within it start at depth 5 and are not
// counted.
struct EntryCounter : nlohmann::json_sax<nlohmann::json> {
  int depth = 0;
  bool inEntries = false;
  std::string lastKey;
  int64_t entries = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (inEntries && depth == 3) ++entries;
    ++depth;
    return true;
  }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth == 2 && lastKey == "entries") inEntries = true;
    ++depth;
    return true;
  }
  bool end_array() override {
    // Arrays inside an entry close to depth 4; only closing the entries array itself comes back to
    // 2.
    if (--depth == 2) inEntries = false;
    return true;
  }
  bool key(string_t& k) override {
    // Only keys of the log object are kept, so keys within entries cannot replace "entries" as the
    // last one seen.
    if (depth == 2) lastKey = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

void HarCount_Stream_quillmar(benchmark::State& state) {
  const std::string& text = harText();
  for (auto _ : state) {
    if (countEntries(text) <= 0) state.SkipWithError("count failed");
  }
  setBytes(state, text.size());
}
void HarCount_Stream_nlohmann(benchmark::State& state) {
  const std::string& text = harText();
  for (auto _ : state) {
    // A new counter for each pass, since its depth and count are never reset.
    EntryCounter counter;
    nlohmann::json::sax_parse(text, &counter);
    if (counter.entries <= 0) state.SkipWithError("count failed");
  }
  setBytes(state, text.size());
}

// The names must match up to the _quillmar and _nlohmann endings, as printRatios pairs them by
// text. Both halves of a pair also need the same unit, because the stored times are expressed in
// it.
BENCHMARK(Records_Parse_quillmar)->Unit(benchmark::kMillisecond);
BENCHMARK(Records_Parse_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(Records_Decode_quillmar)->Unit(benchmark::kMillisecond);
BENCHMARK(Records_Decode_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(Records_Write_quillmar)->Unit(benchmark::kMillisecond);
BENCHMARK(Records_Write_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BigBody_Parse_quillmar)->Unit(benchmark::kMillisecond);
BENCHMARK(BigBody_Parse_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BigBody_Write_quillmar)->Unit(benchmark::kMillisecond);
BENCHMARK(BigBody_Write_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(HarCount_Stream_quillmar)->Unit(benchmark::kMillisecond);
BENCHMARK(HarCount_Stream_nlohmann)->Unit(benchmark::kMillisecond);

// Keeps each run's time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Aggregate rows such as mean or median are left out. With repetitions, a later run
      // overwrites the earlier one under the same name.
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      }
    }
  }
  // Looks up the partner of each of our runs: "Records_Parse_quillmar" becomes "Records_Parse",
  // then "Records_Parse_nlohmann". Times of 4 and 10 ms print 0.40. A run whose partner is absent,
  // for example filtered out on the command line, prints nothing.
  void printRatios() const {
    for (const auto& [name, ours] : times_) {
      constexpr std::string_view kOurs = "_quillmar";
      if (!name.ends_with(kOurs)) continue;
      std::string base = name.substr(0, name.size() - kOurs.size());
      auto ref = times_.find(base + "_nlohmann");
      if (ref == times_.end() || ref->second == 0) continue;
      // The local string `base` does not hide the namespace here, because lookup of a name before
      // :: ignores variables.
      base::writeStdout(
          fmt::format("ratio {:<16} quillmar/nlohmann = {:.2f}\n", base, ours / ref->second));
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

// The ratios can be printed only after all runs have been reported. They do not affect the exit
// status, which is 0 however they turn out.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
