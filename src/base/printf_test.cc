/*
 * Runs formatf over tables of format, arguments and expected text, one table for correct formats
 * and one for mistakes that must appear as markers. A last test calls the variadic overload, which
 * builds the argument list itself.
 */
#include "base/printf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quillmar::base {
namespace {

using namespace std::chrono_literals;

// One table row; args may be empty, which stands for a call without values.
struct Case {
  std::string format;
  std::vector<FormatArg> args;
  std::string want;
};

TEST(FormatfTest, FillsPlaceholdersInOrder) {
  const std::vector<Case> cases = {
      {"без значений", {}, "без значений"},
      {"туннель открыт: %s → %s",
       {"ab12cd34", "http://localhost:3000"},
       "туннель открыт: ab12cd34 → http://localhost:3000"},
      {"соединение потеряно (%v), переподключение через %s",
       {Error::New("EOF"), Duration(1500ms)},
       "соединение потеряно (EOF), переподключение через 1.5s"},
      {"%v and %w", {Error(), Error::New("boom")}, "<nil> and boom"},
      {"unexpected status %d", {500}, "unexpected status 500"},
      {"%d ns", {Duration(2us)}, "2000 ns"},
      {"неизвестная команда %q", {"HELP"}, "неизвестная команда \"HELP\""},
      {"%q", {"a\"\x1b"}, "\"a\\\"\\x1b\""},
      {"[%-7s]", {"GET"}, "[GET    ]"},
      {"[%-7s]", {"ПОСТ"}, "[ПОСТ   ]"},  // width counts characters, not bytes
      {"[%5s]", {"ab"}, "[   ab]"},
      {"[%-3s]", {"DELETE"}, "[DELETE]"},
      {"%.1f%%", {12.345}, "12.3%"},
      {"%.1f", {7}, "7.0"},
      {"%f", {0.5}, "0.500000"},
      {"%v %v %v", {true, -3, 2.5}, "true -3 2.5"},
  };
  // A vector cannot be turned into a FormatArg, so the constraint rules out the variadic overload
  // and this call reaches the span form. The format is printed on failure because all rows share
  // this line.
  for (const auto& c : cases) EXPECT_EQ(formatf(c.format, c.args), c.want) << c.format;
}

// Output continues after a mistake: in the first row "x" is still placed and only the second
// placeholder is marked.
TEST(FormatfTest, MarksMistakesVisibly) {
  const std::vector<Case> cases = {
      {"a %s b %v", {"x"}, "a x b %!v(MISSING)"},
      {"%s", {}, "%!s(MISSING)"},
      {"fixed", {"x"}, "fixed%!(EXTRA string=x)"},
      {"%s", {"a", 2, Error::New("e")}, "a%!(EXTRA int=2, error=e)"},
      {"%d", {"x"}, "%!d(string=x)"},
      {"%q", {5}, "%!q(int=5)"},
      {"%z", {"x"}, "%!z(string=x)"},
      {"100%", {}, "100%!(NOVERB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatf(c.format, c.args), c.want) << c.format;
}

TEST(FormatfTest, VariadicFormMatchesSpanForm) {
  const std::string endpoint = "ab12cd34";
  // 42u goes through the integral constructor template, and 90 seconds come out as 1m30s.
  EXPECT_EQ(formatf("%s=%d (%v)", endpoint, 42u, Duration(90s)), "ab12cd34=42 (1m30s)");
  // An empty pack gives an array of size zero, so the text passes through unchanged.
  EXPECT_EQ(formatf("plain"), "plain");
}

}  // namespace
}  // namespace quillmar::base
