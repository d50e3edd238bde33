// Feeds arbitrary bytes to every JSON reader and checks that they agree with each other:
// the tokenizer accepts exactly the documents the parser accepts, re-indentation of an
// accepted document is accepted again and keeps its compact form, and writing a parsed value
// gives text that parses back to the same writing. Binding a record with every supported field
// type must not misbehave, and a time text that reads must write back to the same time.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "json/tokenizer.h"

namespace {

using namespace quillmar;

class Chunks : public json::ByteSource {
 public:
  Chunks(std::string_view text, size_t chunk) : text_(text), chunk_(chunk) {}
  base::Result<size_t> read(char* buf, size_t size) override {
    size_t n = std::min({size, chunk_, text_.size()});
    std::copy_n(text_.data(), n, buf);
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
  size_t chunk_;
};

// Whether the tokenizer reads exactly one complete top-level value and then the end.
bool tokenizerAcceptsOne(std::string_view text, size_t chunk, bool skip) {
  Chunks src(text, chunk);
  json::Tokenizer t(src, {.bufferSize = chunk, .maxToken = 1 << 20});
  if (skip) {
    if (t.skipValue()) return false;
  } else {
    int depth = 0;
    do {
      base::Result<json::Token> tok = t.next();
      if (!tok || tok->kind == json::TokenKind::End) return false;
      if (tok->kind == json::TokenKind::BeginObject || tok->kind == json::TokenKind::BeginArray) {
        ++depth;
      } else if (tok->kind == json::TokenKind::EndObject ||
                 tok->kind == json::TokenKind::EndArray) {
        --depth;
      }
    } while (depth > 0);
  }
  base::Result<json::Token> last = t.next();
  return last && last->kind == json::TokenKind::End;
}

void check(bool condition) {
  if (!condition) std::abort();
}

struct Item {
  std::string name;
  std::optional<int64_t> n;
};
struct Record {
  bool b = false;
  int32_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string s;
  base::Time t;
  json::Raw raw;
  json::Value any;
  std::vector<Item> items;
  std::map<std::string, std::vector<uint8_t>> m;
};
bool fromJSON(const json::Value& v, Item& it, json::Path p) {
  json::ObjectMapper o(v, p);
  return o && o.map("name", it.name) && o.map("n", it.n);
}
void toJSON(json::Writer& w, const Item& it) {
  w.object([&] {
    w.member("name", it.name);
    w.memberOmitEmpty("n", it.n);
  });
}
bool fromJSON(const json::Value& v, Record& r, json::Path p) {
  json::ObjectMapper o(v, p);
  return o && o.map("b", r.b) && o.map("i", r.i) && o.map("u", r.u) && o.map("d", r.d) &&
         o.map("s", r.s) && o.map("t", r.t) && o.map("raw", r.raw) && o.map("any", r.any) &&
         o.map("items", r.items) && o.map("m", r.m);
}
void toJSON(json::Writer& w, const Record& r) {
  w.object([&] {
    w.member("b", r.b);
    w.member("i", r.i);
    w.member("u", r.u);
    w.member("d", r.d);
    w.member("s", r.s);
    w.member("t", r.t);
    w.memberOmitEmpty("raw", r.raw);
    w.member("any", r.any);
    w.member("items", r.items);
    w.member("m", r.m);
  });
}

void checkTime(std::string_view text) {
  base::Result<base::Time> t = base::parseRFC3339(text);
  if (!t) return;
  base::Result<base::Time> again = base::parseRFC3339(base::formatRFC3339(*t));
  check(again.has_value() && again->identical(*t));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkTime(text);
  base::Result<json::Value> v = json::parse(text);
  size_t chunk = size ? 1 + data[0] % 7 : 1;
  check(tokenizerAcceptsOne(text, chunk, false) == v.has_value());
  check(tokenizerAcceptsOne(text, chunk, true) == v.has_value());

  base::Result<std::string> indented = json::reindent(text);
  if (!v) {
    check(!indented);
    return 0;
  }
  Record record;
  for (bool strict : {false, true}) {
    if (!json::decodeValue(*v, record, {.strict = strict})) {
      check(json::parse(json::encode(record)).has_value());
    }
  }
  if (const std::string* s = v->asString()) checkTime(*s);

  std::string compact = json::encode(*v);
  base::Result<json::Value> again = json::parse(compact);
  check(again.has_value());
  check(json::encode(*again) == compact);

  check(indented.has_value());
  base::Result<json::Value> reread = json::parse(*indented);
  check(reread.has_value());
  check(json::encode(*reread) == compact);
  return 0;
}
