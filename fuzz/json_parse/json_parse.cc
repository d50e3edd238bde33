// Feeds arbitrary bytes to every JSON reader and checks that they agree with each other and
// with a reference parser: the tokenizer accepts exactly the documents the parser accepts,
// re-indentation of an accepted document is accepted again and keeps its compact form, and
// writing a parsed value gives text that parses back to the same writing. The reference parser
// accepts the same documents (apart from the invalid UTF-8, lone surrogates and overflowing
// numbers we take on purpose, and the depth we refuse) and reads the same values from them.
// Binding a record with every supported field type must not misbehave, and a time text that
// reads must write back to the same time.
#include <algorithm>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.h"
#include "json/tokenizer.h"
#include "support/fuzzing.h"

namespace {

using namespace quillmar;
using fuzzing::check;

// Whether the tokenizer reads exactly one complete top-level value and then the end.
bool tokenizerAcceptsOne(std::string_view text, size_t chunk, bool skip) {
  fuzzing::Chunks src(text, chunk);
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
  check(again.has_value() && again->identical(*t), "a time reads back as written");
}

using Reference = nlohmann::json;

size_t depth(const Reference& r) {
  size_t deepest = 0;
  if (r.is_structured()) {
    for (const Reference& e : r) deepest = std::max(deepest, depth(e));
    ++deepest;
  }
  return deepest;
}

// Whether our value is the reference's: numbers by value, objects by the last member of each
// name (what both readers look a name up as).
bool same(const json::Value& ours, const Reference& ref) {
  switch (ref.type()) {
    case Reference::value_t::null:
      return ours.isNull();
    case Reference::value_t::boolean:
      return ours.asBool() == ref.get<bool>();
    case Reference::value_t::number_integer:
      return ours.asInt64() == ref.get<int64_t>();
    case Reference::value_t::number_unsigned:
      return ours.asUint64() == ref.get<uint64_t>();
    case Reference::value_t::number_float:
      return ours.asDouble() == ref.get<double>();
    case Reference::value_t::string:
      return ours.asString() && *ours.asString() == ref.get_ref<const std::string&>();
    case Reference::value_t::array: {
      const json::Array* a = ours.asArray();
      if (!a || a->size() != ref.size()) return false;
      for (size_t i = 0; i < a->size(); ++i) {
        if (!same((*a)[i], ref[i])) return false;
      }
      return true;
    }
    case Reference::value_t::object: {
      const json::Object* o = ours.asObject();
      if (!o) return false;
      std::set<std::string_view> names;
      for (const json::Member& m : *o) names.insert(m.name);
      if (names.size() != ref.size()) return false;
      for (const auto& [name, value] : ref.items()) {
        const json::Value* mine = ours.find(name);
        if (!mine || !same(*mine, value)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// What the reference parser makes of the text: the value, or the reason it refused it. It
// takes a NUL byte for the end of the input; JSON has no place for one outside strings, where
// it must be escaped.
std::variant<Reference, std::string> reference(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::string("NUL byte");
  try {
    return Reference::parse(text.begin(), text.end());
  } catch (const Reference::exception& e) {
    return std::string(e.what());
  }
}

// Refusals of the reference parser that we do not share: strings that are not UTF-8 (we read
// them with U+FFFD) and numbers beyond double (we keep number text as written).
bool refusedOnPurpose(const std::string& why) {
  for (std::string_view known : {"ill-formed UTF-8", "surrogate", "number overflow"}) {
    if (why.find(known) != std::string::npos) return true;
  }
  return false;
}

void checkAgainstReference(std::string_view text, const base::Result<json::Value>& ours) {
  std::variant<Reference, std::string> ref = reference(text);
  if (const std::string* why = std::get_if<std::string>(&ref)) {
    check(!ours || refusedOnPurpose(*why), "what the reference parser refuses is refused");
    return;
  }
  const Reference& value = std::get<Reference>(ref);
  // The reference parser passes over a byte order mark and knows no depth limit.
  if (!ours && (text.starts_with("\xEF\xBB\xBF") || depth(value) >= json::ParseOptions{}.maxDepth))
    return;
  check(ours.has_value(), "what the reference parser accepts is accepted");
  check(same(*ours, value), "the reference parser reads the same value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzzing::text(data, size);
  checkTime(text);
  base::Result<json::Value> v = json::parse(text);
  checkAgainstReference(text, v);
  size_t chunk = size ? 1 + data[0] % 7 : 1;
  check(tokenizerAcceptsOne(text, chunk, false) == v.has_value(),
        "the tokenizer accepts what the parser accepts");
  check(tokenizerAcceptsOne(text, chunk, true) == v.has_value(),
        "skipping accepts what the parser accepts");

  base::Result<std::string> indented = json::reindent(text);
  if (!v) {
    check(!indented, "re-indentation refuses what the parser refuses");
    return 0;
  }
  Record record;
  for (bool strict : {false, true}) {
    if (!json::decodeValue(*v, record, {.strict = strict})) {
      check(json::parse(json::encode(record)).has_value(), "a bound record writes valid JSON");
    }
  }
  if (const std::string* s = v->asString()) checkTime(*s);

  std::string compact = json::encode(*v);
  base::Result<json::Value> again = json::parse(compact);
  check(again.has_value(), "compact writing parses again");
  check(json::encode(*again) == compact, "compact writing reads back to itself");

  check(indented.has_value(), "re-indentation accepts what the parser accepts");
  base::Result<json::Value> reread = json::parse(*indented);
  check(reread.has_value(), "re-indented text parses again");
  check(json::encode(*reread) == compact, "re-indentation keeps the value");
  return 0;
}
