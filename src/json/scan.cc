#include "json/scan.h"

#include <fmt/format.h>

#include <array>

#include "base/utf8.h"

namespace quillmar::json::scan {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes a string can copy without a closer look: not a quote, backslash, control character
// or the start of a multi-byte sequence.
constexpr std::array<bool, 256> plainTable() {
  std::array<bool, 256> t{};
  // Bytes from 0x80 up stay false, so multi-byte text leaves the fast loop and gets decoded.
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}
constexpr std::array<bool, 256> kPlain = plainTable();

const char* fail(Fault& fault, const char* at, std::string_view problem) {
  // The fault keeps a view of the problem text, so that text must outlive it; the callers here
  // pass string literals.
  fault = {at, problem};
  return nullptr;
}

// Reads the four hex digits of a \u escape at `p`; -1 when they are not there.
int32_t hex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hexValue(p[i]);
    if (h < 0) return -1;
    // For "00e9" v goes 0, 0, 14, 233. Four digits give at most 0xFFFF, so a result never collides
    // with -1.
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

const char* number(const char* p, const char* end, Fault& fault) {
  const char* start = p;
  if (p < end && *p == '-') ++p;
  if (p == end) return fail(fault, p, "unexpected end of input in number");
  if (*p == '0') {
    ++p;
    // A zero must stand alone before the point or exponent: "0.5" and "-0" pass, "01" fails.
    if (p < end && isDigit(*p)) return fail(fault, start, "leading zero in number");
  } else if (isDigit(*p)) {
    while (p < end && isDigit(*p)) ++p;
  } else {
    return fail(fault, p, "invalid number");
  }
  if (p < end && *p == '.') {
    ++p;
    if (p == end || !isDigit(*p)) return fail(fault, p, "missing digits after decimal point");
    while (p < end && isDigit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !isDigit(*p)) return fail(fault, p, "missing digits in exponent");
    while (p < end && isDigit(*p)) ++p;
  }
  // This is the first byte that does not belong to the number: for "1x" it points at the x, and
  // the caller decides whether that is allowed.
  return p;
}

const char* string(const char* p, const char* end, std::string* out, Fault& fault) {
  for (;;) {
    const char* run = p;
    while (p < end && kPlain[static_cast<unsigned char>(*p)]) ++p;
    // The run is flushed before the byte that ended it is handled, which keeps the output in
    // order.
    if (out && p != run) out->append(run, p);
    if (p == end) return fail(fault, p, "unexpected end of input in string");
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') return p + 1;
    if (c < 0x20) return fail(fault, p, "control character in string");
    if (base::utf8::twoByteAt(p, end)) {
      if (out) out->append(p, 2);
      p += 2;
      continue;
    }
    if (c >= 0x80) {
      base::utf8::Decoded d = base::utf8::decode(std::string_view(p, static_cast<size_t>(end - p)));
      if (out) {
        if (d.valid) {
          out->append(p, d.size);
        } else {
          base::utf8::append(*out, base::utf8::kReplacement);
        }
      }
      p += d.size;
      continue;
    }
    // A backslash escape.
    const char* escape = p++;
    if (p == end) return fail(fault, p, "unexpected end of input in string");
    char e = *p++;
    char simple = 0;
    switch (e) {
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case '/':
        simple = '/';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        return fail(fault, escape, "invalid escape in string");
    }
    if (simple) {
      if (out) out->push_back(simple);
      continue;
    }
    int32_t u = hex4(p, end);
    if (u < 0) return fail(fault, escape, "invalid \\u escape in string");
    p += 4;
    char32_t cp = static_cast<char32_t>(u);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate counts only when a low one follows; otherwise it stands alone and
      // the next escape is read on its own.
      int32_t low = (end - p >= 2 && p[0] == '\\' && p[1] == 'u') ? hex4(p + 2, end) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
             (static_cast<char32_t>(low) - 0xDC00);
        p += 6;
      } else {
        cp = base::utf8::kReplacement;
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      cp = base::utf8::kReplacement;
    }
    if (out) base::utf8::append(*out, cp);
  }
}

Literal literal(std::string_view text) {
  // Only the prefix is compared: "nulll" gives Null, and the caller must look at what follows.
  if (text.starts_with("true")) return Literal::True;
  if (text.starts_with("false")) return Literal::False;
  if (text.starts_with("null")) return Literal::Null;
  return Literal::None;
}

std::string describe(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", u);
}

}  // namespace quillmar::json::scan
