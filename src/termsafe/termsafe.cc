#include "termsafe/termsafe.h"

#include <cstdint>
#include <cstring>

#include "base/utf8.h"

namespace quillmar::termsafe {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// True when all eight bytes are printable ASCII (0x20..0x7E): those are copied as they are.
// Checking a word at a time keeps the common case a plain copy.
bool allPrintableAscii(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  const uint64_t below20 = (x - 0x20 * kOnes) & ~x;
  const uint64_t del = x ^ (0x7F * kOnes);
  const uint64_t is7F = (del - kOnes) & ~del;
  return ((x | below20 | is7F) & kHighBits) == 0;
}

bool isPrintableAscii(unsigned char b) { return b >= 0x20 && b < 0x7F; }

// The first byte at or after `p` that is not printable ASCII.
const char* skipPrintableAscii(const char* p, const char* end) {
  while (end - p >= 8 && allPrintableAscii(p)) p += 8;
  while (p < end && isPrintableAscii(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Valid characters are copied, all but the C1 controls.
bool isCopyable(const base::utf8::Decoded& d) { return d.valid && d.rune > 0x9F; }

// The first byte at or after `p` that needs escaping: everything before it is copied in one
// piece. Line breaks and two-byte characters (Cyrillic, Greek, ...) are checked inline, as they
// make up whole texts; 0xC2 also leads the C1 controls, so it takes the full check.
const char* skipCopyable(const char* p, const char* end, bool keepNewlines) {
  for (;;) {
    p = skipPrintableAscii(p, end);
    if (p == end) return p;
    const auto lead = static_cast<unsigned char>(p[0]);
    if (lead == '\t' || (lead == '\n' && keepNewlines)) {
      ++p;
      continue;
    }
    if (lead < 0x80) return p;
    if (lead != 0xC2 && base::utf8::twoByteAt(p, end)) {
      p += 2;
      continue;
    }
    const base::utf8::Decoded d = base::utf8::decode(std::string_view(p, end - p));
    if (!isCopyable(d)) return p;
    p += d.size;
  }
}

void appendEscape(std::string& out, unsigned value) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape[4] = {'\\', 'x', kHex[(value >> 4) & 0xF], kHex[value & 0xF]};
  out.append(escape, sizeof escape);
}

}  // namespace

std::string String(std::string_view text, bool keepNewlines) {
  std::string out;
  out.reserve(text.size());
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* run = skipCopyable(p, end, keepNewlines);
    out.append(p, run - p);
    if (run == end) break;
    p = run;
    const auto b = static_cast<unsigned char>(*p);
    if (b < 0x80) {
      appendEscape(out, b);
      ++p;
      continue;
    }
    // An invalid byte, or a C1 control that gets one escape for the whole character.
    const base::utf8::Decoded d = base::utf8::decode(std::string_view(p, end - p));
    appendEscape(out, d.valid ? d.rune : b);
    p += d.size;
  }
  return out;
}

}  // namespace quillmar::termsafe
