/*
 * Pins the duration notation in both directions with tables of literal cases, then joins the two
 * by parsing formatted text. The parse tables sit on the edges of the 64-bit range, so a range
 * check that moves by one nanosecond shows up. Failures are compared by their full message, which
 * tells a missing unit, an unknown unit and an invalid text apart.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

namespace quillmar::base {
namespace {

using namespace std::chrono_literals;

// The last two cases are the extreme counts: the negative one has a magnitude one larger than the
// positive one, so it is accepted only with its sign.
TEST(DurationTest, ParseAcceptsTheNotation) {
  const std::vector<std::pair<std::string, Duration>> cases = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"500ms", 500ms},
      {"1.5h", 90min},
      {"2h45m", 165min},
      {"15s", 15s},
      {"-1s", -1s},
      {"+2m", 2min},
      {"1ns", 1ns},
      {"3us", 3us},
      {"3\u00B5s", 3us},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1.0000001s", 1000000100ns},
      {"0.100000000000000000000001s", 100ms},  // more digits than 64 bits hold
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"9223372036854775807ns", Duration(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<int64_t>::min())},
  };
  for (const auto& [text, want] : cases) {
    auto got = parseDuration(text);
    // The streamed text is evaluated only when the assertion fails, which is the only time error()
    // may be called.
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().message();
    EXPECT_EQ(got->count(), want.count()) << text;
  }
}

TEST(DurationTest, ParseRejectsEverythingElse) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "time: invalid duration \"\""},
      {"15", "time: missing unit in duration \"15\""},
      {"1.5", "time: missing unit in duration \"1.5\""},
      {"1s5", "time: missing unit in duration \"1s5\""},
      {" 1s", "time: invalid duration \" 1s\""},
      {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1S", "time: unknown unit \"S\" in duration \"1S\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"--1s", "time: invalid duration \"--1s\""},
      {"s", "time: invalid duration \"s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {"2562047h48m", "time: invalid duration \"2562047h48m\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
  };
  // The two hour cases fail at different points: 2562048h is too large by itself, while 2562047h
  // fits and the added 48m exceeds the range. Spaces are not trimmed, so they show up inside the
  // quoted unit.
  for (const auto& [text, message] : cases) {
    auto got = parseDuration(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().message(), message) << text;
  }
}

TEST(DurationTest, FormatWritesCompactText) {
  const std::vector<std::pair<Duration, std::string>> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00B5s"},
      {1500ns, "1.5\u00B5s"},
      {1500us, "1.5ms"},
      {900ms, "900ms"},
      {1200ms, "1.2s"},
      {30s, "30s"},
      {123500ms, "2m3.5s"},
      {1h, "1h0m0s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {25h + 30min, "25h30m0s"},
      {-1500ms, "-1.5s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  // The minimum count checks that its magnitude is formed without signed overflow.
  for (const auto& [d, want] : cases) EXPECT_EQ(formatDuration(d), want) << d.count();
}

TEST(DurationTest, FormattedTextParsesBack) {
  // The samples cover ns, µs and ms, a minute form with a fraction, a nine-decimal fraction and a
  // negative value. "1.5µs" returns as 1000 plus 5 * (1000 / 10), which is 1500.
  for (Duration d : {Duration(1ns), Duration(1500ns), Duration(900ms), Duration(123500ms),
                     Duration(1h + 1ns), Duration(-3h)}) {
    auto back = parseDuration(formatDuration(d));
    ASSERT_TRUE(back.has_value()) << formatDuration(d);
    EXPECT_EQ(back->count(), d.count());
  }
}

}  // namespace
}  // namespace quillmar::base
