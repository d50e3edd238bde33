#include <array>
#include <charconv>
#include <cmath>

#include "base/base64.h"
#include "base/utf8.h"
#include "json/json.h"

namespace quillmar::json {

namespace {

// Bytes written as they are: printable ASCII except the quote, the backslash and the three
// characters that could end a script or markup block when JSON is embedded in HTML.
constexpr std::array<bool, 256> safeTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c)
    t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}
constexpr std::array<bool, 256> kSafe = safeTable();

void appendEscape(std::string& out, unsigned code) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

void appendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char* run = p;
    while (p < end && kSafe[static_cast<unsigned char>(*p)]) ++p;
    out.append(run, p);
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      base::utf8::Decoded d = base::utf8::decode(std::string_view(p, static_cast<size_t>(end - p)));
      if (!d.valid) {
        out += "\\ufffd";
      } else if (d.rune == 0x2028 || d.rune == 0x2029) {
        // Line and paragraph separators end a JavaScript string literal.
        appendEscape(out, d.rune);
      } else {
        out.append(p, d.size);
      }
      p += d.size;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        appendEscape(out, c);
        break;  // other control characters and < > &
    }
    ++p;
  }
  out += '"';
}

// Writes a value tree, strings in the writing rules.
void writeValue(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      w.null();
      break;
    case Kind::Bool:
      w.boolean(*v.asBool());
      break;
    case Kind::Number:
      w.numberText(v.numberText());
      break;
    case Kind::String:
      w.string(*v.asString());
      break;
    case Kind::Array:
      w.array([&] {
        for (const Value& e : *v.asArray()) writeValue(w, e);
      });
      break;
    case Kind::Object:
      w.object([&] {
        for (const Member& m : *v.asObject()) {
          w.key(m.name);
          writeValue(w, m.value);
        }
      });
      break;
  }
}

}  // namespace

Writer::Writer(std::string& out, WriteOptions options)
    : out_(out),
      options_(std::move(options)),
      pretty_(!options_.prefix.empty() || !options_.indent.empty()),
      lineStart_("\n" + options_.prefix) {}

void Writer::newline() {
  // The start of a line is the same text for every line at a depth, so it is kept, grown to the
  // deepest level so far, and appended in one piece.
  const size_t length = 1 + options_.prefix.size() + options_.indent.size() * hasElement_.size();
  while (lineStart_.size() < length) lineStart_ += options_.indent;
  out_.append(lineStart_, 0, length);
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (hasElement_.empty()) return;
  if (hasElement_.back()) out_ += ',';
  hasElement_.back() = true;
  if (pretty_) newline();
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

void Writer::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void Writer::integer(int64_t n) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void Writer::unsignedInteger(uint64_t n) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void Writer::number(double d) {
  if (!std::isfinite(d)) {
    null();
    return;
  }
  beforeValue();
  char buf[40];
  // Plain notation for ordinary magnitudes, exponent notation for very small or large ones,
  // always the shortest digits that read back as the same double.
  double a = std::fabs(d);
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = text.find("e-0");
  if (exponent && e != std::string_view::npos && e + 3 < text.size()) {
    // 1e-07 reads better as 1e-7.
    out_.append(text.substr(0, e + 2));
    out_.append(text.substr(e + 3));
  } else {
    out_.append(text);
  }
}

void Writer::numberText(std::string_view text) {
  beforeValue();
  out_.append(text);
}

void Writer::string(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
}

void Writer::base64String(std::string_view bytes) {
  beforeValue();
  out_ += '"';
  // In pieces whose length is a multiple of three: their encodings join without padding in
  // between, and no second full-size copy of a large body is ever made.
  constexpr size_t kPiece = 3 * 64 * 1024;
  for (size_t at = 0; at < bytes.size(); at += kPiece)
    out_ += base::base64::encode(bytes.substr(at, kPiece));
  out_ += '"';
}

void Writer::raw(std::string_view json) {
  beforeValue();
  out_.append(json.empty() ? std::string_view("null") : json);
}

void Writer::beginObject() {
  beforeValue();
  out_ += '{';
  hasElement_.push_back(false);
}

void Writer::endObject() {
  bool had = hasElement_.back();
  hasElement_.pop_back();
  if (pretty_ && had) newline();
  out_ += '}';
}

void Writer::beginArray() {
  beforeValue();
  out_ += '[';
  hasElement_.push_back(false);
}

void Writer::endArray() {
  bool had = hasElement_.back();
  hasElement_.pop_back();
  if (pretty_ && had) newline();
  out_ += ']';
}

void Writer::key(std::string_view name) {
  beforeValue();
  appendQuoted(out_, name);
  afterName();
}

void Writer::rawKey(std::string_view quoted) {
  beforeValue();
  out_.append(quoted);
  afterName();
}

void Writer::afterName() {
  out_ += pretty_ ? ": " : ":";
  afterKey_ = true;
}

void toJSON(Writer& w, bool b) { w.boolean(b); }
void toJSON(Writer& w, std::string_view s) { w.string(s); }
void toJSON(Writer& w, double d) { w.number(d); }
void toJSON(Writer& w, const base::Time& t) { w.string(base::formatRFC3339(t)); }
void toJSON(Writer& w, const Raw& r) { w.raw(r.text); }
void toJSON(Writer& w, const Value& v) { writeValue(w, v); }

}  // namespace quillmar::json
