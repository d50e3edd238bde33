/*
 * Converts between instants, calendar dates and RFC 3339 text. A Time holds UTC seconds counted
 * from 0001-01-01, nanoseconds within the second, and a zone offset that changes how the instant
 * is written but not which instant it is. Parsing turns a local date into days and seconds and
 * subtracts the offset; formatting adds the offset and goes back through civilFromDays. Divisions
 * that may see negative values round down, so times before 1970 work the same way.
 */
#include "base/timetext.h"

#include <fmt/format.h>
#include <time.h>

namespace quillmar::base {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Days from 0001-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochDays = 719162;

// Days since 0001-01-01 of a proleptic Gregorian date (month 1..12).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // An era is 400 years or 146097 days. Subtracting 399 first makes the division round down for
  // negative years.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 gives the days before it: 0, 31, 61 and so on.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, era is 4 and doe is 135080, so 584388 + 135080 - 719468 is 0 and the result is
  // 719162.
  return era * 146097 + doe - 719468 + kUnixEpochDays;
}

struct Civil {
  int64_t year;
  int month, day;
};

// The inverse of daysFromCivil: day 719162 gives era 4, doe 135080, yoe 369 and doy 306, which is
// 1970-01-01.
Civil civilFromDays(int64_t days) {
  int64_t z = days - kUnixEpochDays + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes out the leap days passed so far, so that dividing by 365 gives the year within the era.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// m must be 1..12, as it indexes the table; both callers check the month first.
int daysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Rounds down where / rounds toward zero: -1 by 86400 gives -1, not 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly `n` digits at `pos`; -1 when they are not all digits.
int digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

Error invalid(std::string_view text, std::string_view why) {
  return Error::New(fmt::format("invalid RFC 3339 time {:?}: {}", text, why));
}

}  // namespace

Time Time::FromUnix(std::chrono::nanoseconds sinceEpoch, int32_t offsetSeconds) {
  int64_t ns = sinceEpoch.count();
  int64_t secs = floorDiv(ns, 1'000'000'000);
  // The remainder, not ns - secs * 1e9: that product leaves int64 at the clock's own limits.
  int64_t nanos = ns % 1'000'000'000;
  // Keeps nanoseconds in 0..999999999: one nanosecond before 1970 is second -1 with 999999999.
  if (nanos < 0) nanos += 1'000'000'000;
  return Time(secs + kUnixEpochDays * kSecondsPerDay, static_cast<int32_t>(nanos), offsetSeconds);
}

Time Time::FromSystem(std::chrono::system_clock::time_point t, int32_t offsetSeconds) {
  return FromUnix(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()),
                  offsetSeconds);
}

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

int64_t Time::unixSeconds() const { return seconds_ - kUnixEpochDays * kSecondsPerDay; }

std::chrono::system_clock::time_point Time::toSystem() const {
  auto d = std::chrono::seconds(unixSeconds()) + std::chrono::nanoseconds(nanos_);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
}

Time Time::withOffset(int32_t offsetSeconds) const { return Time(seconds_, nanos_, offsetSeconds); }

Time Time::inLocalZone() const {
  time_t secs = static_cast<time_t>(unixSeconds());
  struct tm local {};
  // When the zone lookup fails, the time keeps the offset it had.
  if (!localtime_r(&secs, &local)) return *this;
  return withOffset(static_cast<int32_t>(local.tm_gmtoff));
}

Result<Time> Time::LocalMidnight(int year, int month, int day) {
  // Checked here because mktime would accept 30 February and shift it into March.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > daysInMonth(year, month)) {
    return fail(Error::New(fmt::format("invalid date {:04}-{:02}-{:02}", year, month, day)));
  }
  struct tm local {};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_isdst = -1;  // let the zone rules decide
  time_t secs = mktime(&local);
  // Whole seconds straight in: as nanoseconds, days after 2262 would not fit in 64 bits.
  return Time(static_cast<int64_t>(secs) + kUnixEpochDays * kSecondsPerDay, 0,
              static_cast<int32_t>(local.tm_gmtoff));
}

Time Time::add(std::chrono::nanoseconds d) const {
  // Splitting d keeps the sum small, and floorDiv supplies the carry. Adding -500 ms to 200 ms
  // gives a total of -300 ms, hence one second less and 700 ms.
  int64_t total = static_cast<int64_t>(nanos_) + d.count() % 1'000'000'000;
  int64_t secs = seconds_ + d.count() / 1'000'000'000 + floorDiv(total, 1'000'000'000);
  return Time(secs, static_cast<int32_t>(total - floorDiv(total, 1'000'000'000) * 1'000'000'000),
              offset_);
}

Result<Time> parseRFC3339(std::string_view text) {
  int year = digits(text, 0, 4);
  int month = digits(text, 5, 2);
  int day = digits(text, 8, 2);
  int hour = digits(text, 11, 2);
  int minute = digits(text, 14, 2);
  int second = digits(text, 17, 2);
  // The size test comes first because the text[] reads have no bounds check. 20 is the 19
  // characters up to the seconds plus at least one more.
  if (text.size() < 20 || year < 0 || text[4] != '-' || month < 0 || text[7] != '-' || day < 0 ||
      text[10] != 'T' || hour < 0 || text[13] != ':' || minute < 0 || text[16] != ':' ||
      second < 0) {
    return fail(invalid(text, "expected YYYY-MM-DDTHH:MM:SS followed by a zone"));
  }
  if (month < 1 || month > 12) return fail(invalid(text, "month out of range"));
  if (day < 1 || day > daysInMonth(year, month)) return fail(invalid(text, "day out of range"));
  // Second 60 is refused, so leap seconds do not parse.
  if (hour > 23 || minute > 59 || second > 59) return fail(invalid(text, "time out of range"));

  size_t pos = 19;
  int32_t nanos = 0;
  if (text[pos] == '.') {
    size_t start = ++pos;
    // The weight of the first fraction digit: ".5" gives 500000000. After nine digits it reaches
    // 0.
    int scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;  // digits past the ninth add nothing
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fail(invalid(text, "missing fraction digits"));
  }

  int32_t offset = 0;
  // Empty when the text ends after the fraction, which then fails as a missing zone.
  std::string_view zone = text.substr(pos);
  if (zone == "Z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh = digits(zone, 1, 2);
    int om = digits(zone, 4, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return fail(invalid(text, "zone out of range"));
    // The sign covers the minutes too: "-03:30" is -12600 seconds.
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return fail(invalid(text, "expected Z or a zone offset such as +03:00"));
  }

  int64_t local =
      daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // Local time minus offset is UTC: 03:00 at +03:00 is stored as 00:00.
  return Time(local - offset, nanos, offset);
}

std::string formatRFC3339(const Time& t) {
  int64_t local = t.unixSeconds() + t.offsetSeconds();
  // One second before 1970 becomes day -1, second 86399.
  int64_t days = floorDiv(local, kSecondsPerDay);
  int64_t secOfDay = local - days * kSecondsPerDay;
  Civil c = civilFromDays(days + kUnixEpochDays);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                secOfDay / 3600, secOfDay / 60 % 60, secOfDay % 60);
  if (int32_t ns = t.nanosecond(); ns != 0) {
    std::string frac = fmt::format("{:09}", ns);
    // Drops trailing zeros, so "500000000" becomes "5"; ns is not 0, so at least one digit stays.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  int32_t off = t.offsetSeconds();
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, since dividing a negative offset would put a minus in the
    // minutes as well.
    int32_t a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  }
  return out;
}

}  // namespace quillmar::base
