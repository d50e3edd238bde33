/*
 * Decodes, checks and writes UTF-8 one character at a time. decode() takes the length and the
 * range of the second byte from the lead byte, then gathers six bits from each further byte.
 * valid() skips the easy cases quickly and leaves the rest to decode(), while append() goes the
 * other way, from code point to bytes.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace quillmar::base::utf8 {

namespace {

constexpr Decoded kInvalid{kReplacement, 1, false};

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The permitted range of the second byte, which is where overlongs, surrogates and values above
// U+10FFFF show up; later continuation bytes only need the 10xxxxxx form.
struct Lead {
  size_t size;
  unsigned char secondLow;
  unsigned char secondHigh;
};

Lead leadOf(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  // 0xED lies in this range too, so its narrower row has to be tested first or surrogates would
  // pass.
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  // Continuation bytes, 0xC0, 0xC1 and everything from 0xF5 up cannot start a character.
  return {0, 0, 0};
}

bool isAscii8(const char* p) {
  uint64_t word;
  // memcpy allows any alignment, and the mask is the same for each byte, so byte order does not
  // matter.
  std::memcpy(&word, p, sizeof word);
  return (word & 0x8080808080808080ULL) == 0;
}

}  // namespace

Decoded decode(std::string_view s) {
  if (s.empty()) return {kReplacement, 0, false};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (p[0] < 0x80) return {p[0], 1, true};
  const Lead lead = leadOf(p[0]);
  if (lead.size == 0 || s.size() < lead.size) return kInvalid;
  if (p[1] < lead.secondLow || p[1] > lead.secondHigh) return kInvalid;
  // Keeps the lead byte's payload bits: the mask is 0x1F, 0x0F or 0x07 for sizes 2, 3 and 4. D0 96
  // gives 0x10, then 0x10 << 6 | 0x16 = 0x416.
  char32_t rune = p[0] & (0x7F >> lead.size);
  for (size_t i = 1; i < lead.size; ++i) {
    if (!isContinuation(p[i])) return kInvalid;
    rune = (rune << 6) | (p[i] & 0x3F);
  }
  return {rune, lead.size, true};
}

bool valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Plain ASCII is the common case: skip it eight bytes at a time.
    if (s.size() - i >= 8 && isAscii8(s.data() + i)) {
      i += 8;
      continue;
    }
    if (twoByteAt(s.data() + i, s.data() + s.size())) {
      i += 2;
      continue;
    }
    const Decoded d = decode(s.substr(i));
    if (!d.valid) return false;
    i += d.size;
  }
  return true;
}

void append(std::string& out, char32_t rune) {
  // Replaced before the length is chosen, so such a value takes the three-byte branch.
  if ((rune >= 0xD800 && rune <= 0xDFFF) || rune > 0x10FFFF) rune = kReplacement;
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

}  // namespace quillmar::base::utf8
