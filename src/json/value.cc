/*
 * Builds JSON values and reads them back as C++ types. A number is stored as its text and
 * converted only when asked for, so one value can be read as int64, uint64 or double, each with
 * its own range check. The accessors return an empty optional or nullptr when the kind does not
 * match or the number does not fit. Object lookup works on the member list directly.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "json/json.h"

namespace quillmar::json {

namespace {

bool asciiEqualFold(std::string_view a, std::string_view b) {
  // Folding changes no lengths, so different sizes can never match. Bytes outside A to Z are
  // compared exactly, including those of UTF-8 sequences.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Integer conversions accept only the plain integer form: "1.0" and "1e2" are not integers.
bool plainInteger(std::string_view text) {
  // Values that are not numbers have empty number text, so this test also turns them away before
  // asUint64 looks at the first character.
  return !text.empty() && text.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "unknown";
}

Value Value::boolean(bool b) {
  Value v;
  v.data_ = b;
  return v;
}

// The text is stored as given and not checked here.
Value Value::number(std::string text) {
  Value v;
  v.data_ = NumberText{std::move(text)};
  return v;
}

Value Value::number(int64_t n) { return number(std::to_string(n)); }

Value Value::string(std::string s) {
  Value v;
  v.data_ = std::move(s);
  return v;
}

Value Value::array(Array elements) {
  Value v;
  v.data_ = std::move(elements);
  return v;
}

Value Value::object(Object members) {
  Value v;
  v.data_ = std::move(members);
  return v;
}

std::optional<bool> Value::asBool() const {
  if (const bool* b = std::get_if<bool>(&data_)) return *b;
  return std::nullopt;
}

std::optional<int64_t> Value::asInt64() const {
  std::string_view t = numberText();
  if (!plainInteger(t)) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole text must be used and the result must fit: 9223372036854775808 is one too large and
  // gives nullopt.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

std::optional<uint64_t> Value::asUint64() const {
  std::string_view t = numberText();
  // Any minus sign is refused, so "-0" is not a uint64 although asInt64 reads it as 0.
  if (!plainInteger(t) || t.front() == '-') return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

std::optional<double> Value::asDouble() const {
  std::string_view t = numberText();
  if (t.empty()) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Too small reads as (signed) zero, as a decimal-to-double conversion rounds it; only
    // values too large to hold are refused.
    d = std::strtod(std::string(t).c_str(), nullptr);
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  // from_chars also accepts words such as "inf" and "nan", which the finite test rejects.
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

const std::string* Value::asString() const { return std::get_if<std::string>(&data_); }
const Array* Value::asArray() const { return std::get_if<Array>(&data_); }
const Object* Value::asObject() const { return std::get_if<Object>(&data_); }

std::string_view Value::numberText() const {
  if (const NumberText* n = std::get_if<NumberText>(&data_)) return n->text;
  return {};
}

void Value::forgetSource() {
  // Clears raw_ here and, through the recursion below, in every nested element and member.
  raw_ = {};
  if (Array* a = std::get_if<Array>(&data_)) {
    for (Value& e : *a) e.forgetSource();
  } else if (Object* o = std::get_if<Object>(&data_)) {
    for (Member& m : *o) m.value.forgetSource();
  }
}

const Value* Value::find(std::string_view name) const {
  const Object* o = asObject();
  if (!o) return nullptr;
  const Value* folded = nullptr;
  // Walking backwards makes the last of several equal names win. An exact match beats a
  // case-insensitive one wherever it stands: with members "A":1, "a":2, "A":3, looking up "a"
  // gives 2, not 3.
  for (auto it = o->rbegin(); it != o->rend(); ++it) {
    if (it->name == name) return &it->value;
    if (!folded && asciiEqualFold(it->name, name)) folded = &it->value;
  }
  return folded;
}

}  // namespace quillmar::json
