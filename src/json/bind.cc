/*
 * Turns parsed values into C++ fields and reports the first mismatch with the member's location.
 * Each conversion checks the value's kind, then its range or format, and assigns its output only
 * on success. ObjectMapper finds members for the record binders and notes which were matched,
 * while Path links run from the failing value back to a shared root that holds the error.
 */
#include <fmt/format.h>

#include <algorithm>

#include "base/base64.h"
#include "base/strings.h"
#include "json/json.h"

namespace quillmar::json {

namespace {

bool wrongKind(const Value& v, std::string_view expected, Path p) {
  return p.report(fmt::format("expected {}, got {}", expected, kindName(v.kind())));
}

}  // namespace

bool Path::report(std::string_view problem) const {
  if (root_->error_) return false;
  std::string where = text();
  root_->error_ =
      base::Error::New(where.empty() ? fmt::format("json: {}", problem)
                                     : fmt::format("json: member \"{}\": {}", where, problem));
  return false;
}

std::string Path::text() const {
  std::vector<const Path*> chain;
  // The root has no parent and is left out, so a failure at the top gives an empty text. Parents
  // are followed by pointer, so each enclosing Path must still be alive here.
  for (const Path* p = this; p && p->parent_; p = p->parent_) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Path& seg = **it;
    // Element 3 is stored as 4, leaving 0 to mark a named member; "items", 4, "created_at" becomes
    // `items[3].created_at`.
    if (seg.index1_) {
      out += fmt::format("[{}]", seg.index1_ - 1);
    } else {
      if (!out.empty()) out += '.';
      out += seg.name_;
    }
  }
  return out;
}

ObjectMapper::ObjectMapper(const Value& v, Path path) : path_(path) {
  object_ = v.asObject();
  if (!object_) {
    wrongKind(v, "object", path_);
    return;
  }
  if (path_.strict()) matched_.assign(object_->size(), false);
}

// The verdict comes only after the last map() call. If binding stopped early, later members are
// unmatched too, but report() keeps the earlier error.
ObjectMapper::~ObjectMapper() {
  if (!object_ || !path_.strict()) return;
  for (size_t i = 0; i < matched_.size(); ++i) {
    if (!matched_[i]) {
      path_.field((*object_)[i].name).report("unknown member");
      return;
    }
  }
}

bool ObjectMapper::mapBase64(std::string_view name, std::string& out) {
  std::string text;
  if (!map(name, text)) return false;
  base::Result<std::string> bytes = base::base64::decode(text);
  if (!bytes) return path_.field(name).report(bytes.error().message());
  out = std::move(*bytes);
  return true;
}

// Needs a non-null object_. Looking up "id" in {"id":1,"ID":2} gives 1; in {"ID":2,"Id":3} it
// gives 3.
const Value* ObjectMapper::lookup(std::string_view name) {
  const Value* exact = nullptr;
  const Value* folded = nullptr;
  for (size_t i = 0; i < object_->size(); ++i) {
    const Member& m = (*object_)[i];
    if (m.name == name) {
      exact = &m.value;
    } else if (base::equalFoldASCII(m.name, name)) {
      folded = &m.value;
    } else {
      continue;
    }
    // Marks losing duplicates and case variants as well, so strict mode doesn't call them unknown.
    if (!matched_.empty()) matched_[i] = true;
  }
  return exact ? exact : folded;
}

bool fromJSON(const Value& v, bool& out, Path p) {
  std::optional<bool> b = v.asBool();
  if (!b) return wrongKind(v, "bool", p);
  out = *b;
  return true;
}

bool fromJSON(const Value& v, std::string& out, Path p) {
  const std::string* s = v.asString();
  if (!s) return wrongKind(v, "string", p);
  out = *s;
  return true;
}

bool fromJSON(const Value& v, double& out, Path p) {
  if (v.kind() != Kind::Number) return wrongKind(v, "number", p);
  // The kind is already checked, so nullopt here means the number doesn't fit a double.
  std::optional<double> d = v.asDouble();
  if (!d) return p.report(fmt::format("number {} out of range", v.numberText()));
  out = *d;
  return true;
}

bool fromJSON(const Value& v, base::Time& out, Path p) {
  const std::string* s = v.asString();
  if (!s) return wrongKind(v, "string", p);
  base::Result<base::Time> t = base::parseRFC3339(*s);
  if (!t) return p.report(t.error().message());
  out = *t;
  return true;
}

bool fromJSON(const Value& v, Raw& out, Path) {
  // Without source text the value is encoded afresh.
  out.text = v.raw().empty() ? encode(v) : std::string(v.raw());
  return true;
}

bool fromJSON(const Value& v, Value& out, Path) {
  // The bound record usually outlives the text it was decoded from.
  out = v;
  out.forgetSource();
  return true;
}

namespace detail {

bool integerFromJSON(const Value& v, int64_t& out, int64_t min, int64_t max, Path p) {
  if (v.kind() != Kind::Number) return wrongKind(v, "number", p);
  std::optional<int64_t> n = v.asInt64();
  // For an int8_t the bounds are -128 and 127, so 200 fails here, as does 1e2 despite being whole.
  if (!n || *n < min || *n > max) {
    return p.report(fmt::format("number {} is not an integer in range", v.numberText()));
  }
  out = *n;
  return true;
}

bool unsignedFromJSON(const Value& v, uint64_t& out, uint64_t max, Path p) {
  if (v.kind() != Kind::Number) return wrongKind(v, "number", p);
  std::optional<uint64_t> n = v.asUint64();
  if (!n || *n > max) {
    return p.report(
        fmt::format("number {} is not a non-negative integer in range", v.numberText()));
  }
  out = *n;
  return true;
}

}  // namespace detail

}  // namespace quillmar::json
