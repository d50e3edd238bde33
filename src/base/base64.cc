#include "base/base64.h"

#include <array>
#include <cstdint>

namespace quillmar::base::base64 {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<uint8_t, 256> makeReverse() {
  std::array<uint8_t, 256> table{};
  table.fill(kNotInAlphabet);
  for (size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<uint8_t>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<uint8_t, 256> kReverse = makeReverse();

Error illegalAt(size_t offset) { return Errorf("base64: illegal data at input byte {}", offset); }

}  // namespace

std::string encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += kAlphabet[(v >> 6) & 0x3F];
    out += kAlphabet[v & 0x3F];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    const uint32_t v = (p[i] << 16) | (rest == 2 ? p[i + 1] << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

// The value of each data character already shifted to its place in a group of four, one table
// per place, so that a group is four lookups or'ed together. Characters outside the alphabet
// set a bit above the 24 data bits in every table.
constexpr uint32_t kOutside = 1u << 24;
constexpr std::array<uint32_t, 256> placed(int shift) {
  std::array<uint32_t, 256> table{};
  for (size_t c = 0; c < table.size(); ++c) {
    table[c] = kReverse[c] == kNotInAlphabet ? kOutside : uint32_t{kReverse[c]} << shift;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kPlace0 = placed(18), kPlace1 = placed(12), kPlace2 = placed(6),
                                    kPlace3 = placed(0);

// Decodes whole groups of four data characters from text[i] on, the common case, three bytes at
// a time into `o`; stops before the first group holding anything else (padding, line breaks,
// bad characters), which the general loop then handles.
size_t decodeGroups(std::string_view text, size_t i, char*& o) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  for (; i + 4 <= text.size(); i += 4) {
    const uint32_t v = kPlace0[p[i]] | kPlace1[p[i + 1]] | kPlace2[p[i + 2]] | kPlace3[p[i + 3]];
    if (v >= kOutside) break;
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
    o += 3;
  }
  return i;
}

Result<std::string> decode(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  char* o = out.data();
  uint32_t quantum = 0;  // bits collected for the current group of four characters
  int filled = 0;        // characters of the current group seen, padding included
  int padding = 0;
  for (size_t i = decodeGroups(text, 0, o); i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding may only close a group, after at least two data characters.
      if (filled < 2) return fail(illegalAt(i));
      ++padding;
    } else {
      const uint8_t v = kReverse[static_cast<uint8_t>(c)];
      if (v == kNotInAlphabet || padding > 0) return fail(illegalAt(i));
      quantum = (quantum << 6) | v;
    }
    if (++filled < 4) continue;
    quantum <<= 6 * padding;
    *o++ = static_cast<char>(quantum >> 16);
    if (padding < 2) *o++ = static_cast<char>((quantum >> 8) & 0xFF);
    if (padding < 1) *o++ = static_cast<char>(quantum & 0xFF);
    // Data after a padded group is not part of a valid encoding.
    if (padding > 0) {
      for (size_t j = i + 1; j < text.size(); ++j) {
        if (text[j] != '\r' && text[j] != '\n') return fail(illegalAt(j));
      }
      filled = 0;
      break;
    }
    quantum = 0;
    filled = 0;
    // Back to whole groups after a line break.
    i = decodeGroups(text, i + 1, o) - 1;
  }
  if (filled != 0) return fail(illegalAt(text.size()));
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

}  // namespace quillmar::base::base64
