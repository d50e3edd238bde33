#include "base/quote.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace quillmar::base {

namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Characters above U+007F that do not show as themselves on a terminal.
constexpr Range kNonPrintable[] = {
    {0x0080, 0x00A0},     // C1 controls, no-break space
    {0x00AD, 0x00AD},     // soft hyphen
    {0x061C, 0x061C},     // Arabic letter mark
    {0x1680, 0x1680},     // Ogham space mark
    {0x180E, 0x180E},     // Mongolian vowel separator
    {0x2000, 0x200F},     // spaces, zero-width characters, directional marks
    {0x2028, 0x202F},     // line and paragraph separators, embeddings and overrides
    {0x205F, 0x2064},     // medium space, word joiner, invisible operators
    {0x2066, 0x206F},     // directional isolates, deprecated format characters
    {0x3000, 0x3000},     // ideographic space
    {0xE000, 0xF8FF},     // private use
    {0xFDD0, 0xFDEF},     // non-characters
    {0xFEFF, 0xFEFF},     // byte-order mark
    {0xFFF9, 0xFFFB},     // interlinear annotation controls
    {0xFFFE, 0xFFFF},     // non-characters
    {0xE0000, 0xE0FFF},   // tags and variation selectors supplement
    {0xF0000, 0x10FFFF},  // supplementary private use
};

bool isPrintable(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune != 0x7F;
  if ((rune & 0xFFFE) == 0xFFFE) return false;  // U+nFFFE and U+nFFFF of every plane
  for (const Range& r : kNonPrintable) {
    if (rune >= r.first && rune <= r.last) return false;
  }
  return true;
}

void appendEscaped(std::string& out, char32_t rune) {
  switch (rune) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (rune < 0x80) {
    fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(rune));
  } else if (rune < 0x10000) {
    fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(rune));
  } else {
    fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<unsigned>(rune));
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const utf8::Decoded d = utf8::decode(text);
    if (!d.valid) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[0]));
    } else if (d.rune == '"' || d.rune == '\\') {
      out += '\\';
      out += static_cast<char>(d.rune);
    } else if (isPrintable(d.rune)) {
      out.append(text.substr(0, d.size));
    } else {
      appendEscaped(out, d.rune);
    }
    text.remove_prefix(d.size);
  }
  out += '"';
  return out;
}

}  // namespace quillmar::base
