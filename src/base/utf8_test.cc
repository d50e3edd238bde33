/*
 * Checks the UTF-8 functions at the edges of what is valid. A table drives decode() through the
 * lowest and highest permitted bytes, valid() is given bad bytes placed around its eight-byte
 * ASCII steps, and append() is checked by decoding what it wrote.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar::base::utf8 {
namespace {

struct DecodeCase {
  std::string input;
  char32_t rune;
  size_t size;
  bool valid;
};

TEST(Utf8Test, DecodeAcceptsShortestFormsAndRejectsTheRest) {
  const std::vector<DecodeCase> cases = {
      {"A", 'A', 1, true},
      {std::string("\0", 1), 0, 1, true},
      {"\xD0\x96", 0x416, 2, true},  // Ж
      {"\xC2\x85", 0x85, 2, true},   // C1 control, still valid UTF-8
      {"\xE2\x80\xA8", 0x2028, 3, true},
      {"\xEF\xBF\xBD", 0xFFFD, 3, true},  // a real U+FFFD is valid
      {"\xF0\x9F\x98\x80x", 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},       // highest code point
      {"\x80", kReplacement, 1, false},              // stray continuation
      {"\xC0\xAF", kReplacement, 1, false},          // overlong '/'
      {"\xC1\xBF", kReplacement, 1, false},          // overlong
      {"\xE0\x9F\xBF", kReplacement, 1, false},      // overlong three-byte
      {"\xF0\x8F\xBF\xBF", kReplacement, 1, false},  // overlong four-byte
      {"\xED\xA0\x80", kReplacement, 1, false},      // surrogate U+D800
      {"\xED\xBF\xBF", kReplacement, 1, false},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", kReplacement, 1, false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", kReplacement, 1, false},
      {"\xF8\x88\x80\x80\x80", kReplacement, 1, false},
      {"\xFF", kReplacement, 1, false},
      {"\xD0", kReplacement, 1, false},      // truncated at end
      {"\xE2\x80", kReplacement, 1, false},  // truncated at end
      {"\xE2\x80"
       "A",
       kReplacement, 1, false},  // truncated by ASCII
      {"\xF0\x9F\x98", kReplacement, 1, false},
      {"", kReplacement, 0, false},
  };
  for (const auto& c : cases) {
    const Decoded d = decode(c.input);
    // The inputs hold broken UTF-8 and a NUL, so a failure prints them through PrintToString
    // rather than raw.
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.input);
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(c.input);
    EXPECT_EQ(d.valid, c.valid) << testing::PrintToString(c.input);
  }
}

TEST(Utf8Test, ValidChecksEveryCharacterIncludingAfterLongAsciiRuns) {
  // 37 is four steps of eight and five bytes over, so the text after the run does not start on a
  // step boundary.
  const std::string ascii(37, 'a');
  EXPECT_TRUE(valid(""));
  EXPECT_TRUE(valid(ascii + "Привет, мир" + ascii + "\xF0\x9F\x98\x80"));
  EXPECT_FALSE(valid(ascii + "\xFF"));
  // The lead byte is the last byte of the text, so both the two-byte shortcut and decode() have to
  // notice the end.
  EXPECT_FALSE(valid(ascii + "\xD0"));
  EXPECT_FALSE(valid("\xED\xA0\x80" + ascii));
  // The bad pair sits exactly where the first eight-byte step ends, and the valid bytes after it
  // must not hide it.
  EXPECT_FALSE(valid(std::string(8, 'x') + "\xC0\x80" + std::string(8, 'x')));
}

TEST(Utf8Test, AppendRoundTripsThroughDecode) {
  for (char32_t rune :
       {U'\0', U'A', U'\u00E9', U'\u0416', U'\u2028', U'\uFFFD', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    append(s, rune);
    const Decoded d = decode(s);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.rune, rune);
    // The sizes run from one to four bytes, and decode() must consume all that append() wrote.
    EXPECT_EQ(d.size, s.size());
  }
  std::string bad;
  append(bad, 0xD800);
  // The second call adds to the first one's result, so two replacement characters are expected.
  append(bad, 0x110000);
  EXPECT_EQ(bad, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quillmar::base::utf8
