#include "termsafe/termsafe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar::termsafe {
namespace {

struct Case {
  std::string input;
  std::string oneLine;
  std::string multiLine;
};

TEST(TermsafeTest, EscapesControlsAndInvalidBytesKeepsText) {
  const std::vector<Case> cases = {
      {"", "", ""},
      {"GET /hook?a=1 HTTP/1.1", "GET /hook?a=1 HTTP/1.1", "GET /hook?a=1 HTTP/1.1"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"a\r\nb", "a\\x0d\\x0ab", "a\\x0d\nb"},
      {"\n", "\\x0a", "\n"},
      {"a\tb", "a\tb", "a\tb"},
      {std::string("\0\x07\x08\x7f", 4), "\\x00\\x07\\x08\\x7f", "\\x00\\x07\\x08\\x7f"},
      {"\xFF", "\\xff", "\\xff"},
      {"Привет, мир", "Привет, мир", "Привет, мир"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"\xC2\x85", "\\x85", "\\x85"},  // U+0085: one escape, not two
      {"\xC2\x9B"
       "2J",
       "\\x9b2J", "\\x9b2J"},                // single-byte CSI
      {"\xC2\xA0", "\xC2\xA0", "\xC2\xA0"},  // U+00A0 is no control
      {"Привет\xC2\x85мир\x1b", "Привет\\x85мир\\x1b", "Привет\\x85мир\\x1b"},
      {"Ж\xD0"
       "A",
       "Ж\\xd0A", "Ж\\xd0A"},                            // lead byte without continuation
      {"\xE2\x80\xA8", "\xE2\x80\xA8", "\xE2\x80\xA8"},  // U+2028 copied
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      // invalid sequences are escaped byte by byte
      {"\xE2\x80", "\\xe2\\x80", "\\xe2\\x80"},
      {"\xC0\x9B", "\\xc0\\x9b", "\\xc0\\x9b"},  // overlong ESC-like
      {"\xED\xA0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
      {"\xF8\x80", "\\xf8\\x80", "\\xf8\\x80"},
      {"\xD0\x9F\xD0", "\xD0\x9F\\xd0", "\xD0\x9F\\xd0"},  // truncated at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(c.input, false), c.oneLine) << testing::PrintToString(c.input);
    EXPECT_EQ(String(c.input, true), c.multiLine) << testing::PrintToString(c.input);
  }
}

TEST(TermsafeTest, FindsControlsAtEveryPositionOfLongRuns) {
  // The fast path checks eight bytes at a time: a control must be found wherever it sits.
  for (unsigned char control : {0x00, 0x09, 0x0A, 0x1B, 0x1F, 0x7F, 0x80, 0xFF}) {
    for (size_t pos = 0; pos < 24; ++pos) {
      std::string input(24, 'x');
      input[pos] = static_cast<char>(control);
      std::string want(24, 'x');
      if (control == 0x09) {
        want[pos] = '\t';
      } else {
        static constexpr char kHex[] = "0123456789abcdef";
        want.replace(pos, 1, std::string{'\\', 'x', kHex[control >> 4], kHex[control & 0xF]});
      }
      EXPECT_EQ(String(input, false), want) << int(control) << " at " << pos;
    }
  }
  // Bytes 0x20 and 0x7E, the edges of printable ASCII, stay as they are in bulk.
  const std::string edges = std::string(16, ' ') + std::string(16, '~');
  EXPECT_EQ(String(edges, false), edges);
}

}  // namespace
}  // namespace quillmar::termsafe
