// UTF-8 decoding with the strict validity rules every text path of the client shares: the JSON
// writer replaces what this rejects, terminal-safe text escapes it byte by byte, quoting shows it
// as \xNN.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmar::base::utf8 {

// The replacement character U+FFFD.
inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t rune;  // the code point; kReplacement when !valid
  size_t size;    // bytes consumed: 1 to 4 when valid, 1 when not, 0 only for empty input
  bool valid;
};

// Decodes the character at the start of `s`. Overlong forms, surrogates (U+D800..U+DFFF), code
// points above U+10FFFF, stray continuation bytes, bytes 0xF8..0xFF and truncated sequences are
// invalid; an invalid start consumes exactly one byte so a caller can escape byte by byte.
Decoded decode(std::string_view s);

// True when a valid two-byte character (U+0080..U+07FF) starts at `p`: the common case of
// Cyrillic, Greek and similar text, which hot loops check inline before calling decode().
inline bool twoByteAt(const char* p, const char* end) {
  const auto lead = static_cast<unsigned char>(p[0]);
  return lead >= 0xC2 && lead <= 0xDF && end - p >= 2 &&
         (static_cast<unsigned char>(p[1]) & 0xC0) == 0x80;
}

// True when all of `s` is valid UTF-8 by the rules of decode().
bool valid(std::string_view s);

// Appends the UTF-8 encoding of `rune`; surrogates and values above U+10FFFF append U+FFFD.
void append(std::string& out, char32_t rune);

}  // namespace quillmar::base::utf8
