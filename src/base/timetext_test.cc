/*
 * Checks how base::Time is read, written, compared and converted, mostly by holding formatted
 * texts and Unix seconds against literal values. Many cases share the second 1788246000, which is
 * 2026-09-01T07:00:00Z, so the same number turns up under different offsets. The local-zone test
 * changes TZ for the whole process through a guard object that puts it back when the test ends.
 */
#include "base/timetext.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace quillmar::base {
namespace {

TEST(TimeText, ParseKeepsOffsetAndFormatsBack) {
  struct Case {
    std::string in;
    std::string out;
    int64_t unix;
    int32_t nanos;
    int32_t offset;
  };
  // Rows with 1788246000 fall in the same second: 10:00 at +03:00 is 10800 seconds ahead of 07:00
  // UTC, and 23:30 the evening before at -07:30 is 27000 seconds behind it. A time before 1970
  // rounds its second down, so a quarter second before the epoch is -1 with 750000000 nanoseconds.
  // The last row is the start of year 10000 less one second and less its offset of 86340 seconds.
  const Case cases[] = {
      {"2026-09-01T10:00:00.5+03:00", "2026-09-01T10:00:00.5+03:00", 1788246000, 500000000, 10800},
      {"2026-09-01T07:00:00Z", "2026-09-01T07:00:00Z", 1788246000, 0, 0},
      {"2026-09-01T07:00:00+00:00", "2026-09-01T07:00:00Z", 1788246000, 0, 0},
      {"2026-08-31T23:30:00.000000001-07:30", "2026-08-31T23:30:00.000000001-07:30", 1788246000, 1,
       -27000},
      {"2026-09-01T07:00:00.100Z", "2026-09-01T07:00:00.1Z", 1788246000, 100000000, 0},
      // Digits past nanoseconds are accepted and dropped.
      {"2026-09-01T07:00:00.1234567899Z", "2026-09-01T07:00:00.123456789Z", 1788246000, 123456789,
       0},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z", 1709164800, 0, 0},
      {"1969-12-31T23:59:59.75Z", "1969-12-31T23:59:59.75Z", -1, 750000000, 0},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", -62135596800, 0, 0},
      {"9999-12-31T23:59:59+23:59", "9999-12-31T23:59:59+23:59", 253402300800 - 1 - 86340, 0,
       86340},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Time> t = parseRFC3339(c.in);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->unixSeconds(), c.unix);
    EXPECT_EQ(t->nanosecond(), c.nanos);
    EXPECT_EQ(t->offsetSeconds(), c.offset);
    EXPECT_EQ(formatRFC3339(*t), c.out);
  }
}

TEST(TimeText, RejectsMalformedTexts) {
  const char* bad[] = {
      "",
      "2026-09-01",
      "2026-09-01T10:00:00",   // zone is mandatory
      "2026-09-01 10:00:00Z",  // the separator is T
      "2026-09-01t10:00:00z",  // upper case only
      "2026-02-29T00:00:00Z",  // not a leap year
      "2026-04-31T00:00:00Z",
      "2026-13-01T00:00:00Z",
      "2026-00-10T00:00:00Z",
      "2026-09-01T24:00:00Z",
      "2026-09-01T10:60:00Z",
      "2026-09-01T10:00:60Z",
      "2026-09-01T10:00:00.Z",
      "2026-09-01T10:00:00+3:00",
      "2026-09-01T10:00:00+0300",
      "2026-09-01T10:00:00+24:00",
      "2026-09-01T10:00:00Z ",
      "26-09-01T10:00:00Z",
      "+2026-09-01T10:00:00Z",
  };
  for (const char* text : bad) {
    Result<Time> t = parseRFC3339(text);
    ASSERT_FALSE(t) << text;
    // Only the format's name is looked for, so the rest of the message can change freely.
    EXPECT_NE(t.error().message().find("RFC 3339"), std::string::npos);
  }
}

TEST(TimeText, ZeroValueAndInstantComparison) {
  Time zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(formatRFC3339(zero), "0001-01-01T00:00:00Z");

  Time a = *parseRFC3339("2026-09-01T10:00:00+03:00");
  Time b = *parseRFC3339("2026-09-01T07:00:00Z");
  EXPECT_EQ(a, b);
  // Equality ignores the offset, identical() does not: b has to be shown at 10800 seconds before
  // the two match fully.
  EXPECT_FALSE(a.identical(b));
  EXPECT_TRUE(a.identical(b.withOffset(10800)));
  EXPECT_LT(b, b.add(std::chrono::nanoseconds(1)));
  // Going back 1.5 seconds from 10:00:00 has to borrow a second, giving 09:59:58 plus 500000000
  // nanoseconds, and the offset stays.
  EXPECT_EQ(formatRFC3339(a.add(std::chrono::milliseconds(-1500))), "2026-09-01T09:59:58.5+03:00");
}

TEST(TimeText, UnixConversionsAroundTheEpoch) {
  // The nanosecond part is never negative, so one nanosecond before the epoch is second -1 with
  // 999999999 nanoseconds.
  Time t = Time::FromUnix(std::chrono::nanoseconds(-1));
  EXPECT_EQ(formatRFC3339(t), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(t.unixSeconds(), -1);
  auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(1788246000));
  EXPECT_EQ(formatRFC3339(Time::FromSystem(sys, 3 * 3600)), "2026-09-01T10:00:00+03:00");
  EXPECT_EQ(Time::FromSystem(sys).toSystem(), sys);
  // The system clock's own limits, which callers use to clamp, convert without overflow.
  using Clock = std::chrono::system_clock;
  // The expected texts hold for a system clock that counts nanoseconds in a signed 64-bit integer.
  EXPECT_EQ(formatRFC3339(Time::FromSystem(Clock::time_point::min())),
            "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(formatRFC3339(Time::FromSystem(Clock::time_point::max())),
            "2262-04-11T23:47:16.854775807Z");
}

// Runs a body with TZ set to a fixed zone and puts the old value back afterwards.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // The old value is copied because setenv may invalidate the pointer from getenv. A TZ that was
    // unset leaves old_ empty, which is not the same as a TZ set to an empty text.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r is not required to look at TZ again by itself, so each change is followed by
    // tzset.
    tzset();
  }
  ~LocalZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(TimeText, LocalZoneFollowsTheMachinesRules) {
  // POSIX zone texts count hours west of UTC as positive, hence the minus sign for an eastern
  // zone.
  LocalZone zone("XST-3");  // three hours east of UTC, no daylight saving
  Result<Time> midnight = Time::LocalMidnight(2026, 9, 1);
  ASSERT_TRUE(midnight);
  EXPECT_EQ(formatRFC3339(*midnight), "2026-09-01T00:00:00+03:00");
  // Midnight at +03:00 is 21:00 UTC on 31 August, ten hours before 07:00 UTC on 1 September.
  EXPECT_EQ(midnight->unixSeconds(), 1788246000 - 10 * 3600);
  EXPECT_EQ(formatRFC3339(parseRFC3339("2026-09-01T07:00:00.5Z")->inLocalZone()),
            "2026-09-01T10:00:00.5+03:00");
  // Beyond the reach of 64-bit nanoseconds since 1970.
  EXPECT_EQ(formatRFC3339(*Time::LocalMidnight(2999, 1, 1)), "2999-01-01T00:00:00+03:00");
  EXPECT_FALSE(Time::LocalMidnight(2026, 2, 29));
  EXPECT_FALSE(Time::LocalMidnight(2026, 13, 1));
}

}  // namespace
}  // namespace quillmar::base
