/*
 * Checks quote() against a table that runs from plain and printable text through named escapes and
 * invisible characters to malformed UTF-8.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar::base {
namespace {

TEST(QuoteTest, EscapesWhatCannotBeSeenAndKeepsPrintableText) {
  // The NUL row passes its length, 7, since a plain literal would end at the first byte. The
  // no-break space row splits its literal because "b" is a hex digit and would be read as part of
  // \xA0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"HELP", R"("HELP")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b[31m\x7f", 7), R"("\x00\x1b[31m\x7f")"},
      {"Привет, мир", "\"Привет, мир\""},
      {"日本 😀 \xEF\xBF\xBD", "\"日本 😀 \xEF\xBF\xBD\""},
      {"\xC2\x85", R"("\u0085")"},  // C1 control
      {"a\xC2\xA0"
       "b",
       R"("a\u00a0b")"},  // no-break space
      {"\xE2\x80\xAE"
       "txt",
       R"("\u202etxt")"},                       // right-to-left override
      {"\xE2\x80\x8B", R"("\u200b")"},          // zero-width space
      {"\xEF\xBB\xBF", R"("\ufeff")"},          // byte-order mark
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
      {"\xFF", R"("\xff")"},  // invalid bytes one by one
      {"\xE2\x80", R"("\xe2\x80")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
  };
  // Prints the expected text on failure, as the inputs hold control characters and invalid bytes.
  for (const auto& [text, want] : cases) EXPECT_EQ(quote(text), want) << want;
}

}  // namespace
}  // namespace quillmar::base
