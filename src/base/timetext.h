// Points in time written as RFC 3339 texts ("2026-09-01T10:00:00.5+03:00"). A Time keeps the
// zone offset it was read with, so a record read from the service and written back shows the
// same offset. The default value is the zero time, 0001-01-01T00:00:00Z, which records use for
// "absent".
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmar::base {

class Time {
 public:
  // The zero time.
  Time() = default;

  // The instant `sinceEpoch` after 1970-01-01T00:00:00Z, shown with `offsetSeconds` east of UTC.
  static Time FromUnix(std::chrono::nanoseconds sinceEpoch, int32_t offsetSeconds = 0);
  static Time FromSystem(std::chrono::system_clock::time_point t, int32_t offsetSeconds = 0);
  // The current time in UTC.
  static Time Now();

  bool isZero() const { return seconds_ == 0 && nanos_ == 0; }
  // Whole seconds since 1970-01-01T00:00:00Z and the nanoseconds within that second.
  int64_t unixSeconds() const;
  int32_t nanosecond() const { return nanos_; }
  // Offset east of UTC that the time is shown in, in seconds.
  int32_t offsetSeconds() const { return offset_; }
  std::chrono::system_clock::time_point toSystem() const;

  // Midnight at the start of a calendar day in the machine's local zone; an error for a day
  // that does not exist.
  static Result<Time> LocalMidnight(int year, int month, int day);

  // The same instant shown in another offset.
  Time withOffset(int32_t offsetSeconds) const;
  // The same instant shown in the machine's local zone offset as in effect at that instant.
  Time inLocalZone() const;
  Time add(std::chrono::nanoseconds d) const;

  // Instants compare regardless of the offset they are shown in.
  bool operator==(const Time& o) const { return seconds_ == o.seconds_ && nanos_ == o.nanos_; }
  std::strong_ordering operator<=>(const Time& o) const {
    if (auto c = seconds_ <=> o.seconds_; c != 0) return c;
    return nanos_ <=> o.nanos_;
  }
  // Same instant and same offset.
  bool identical(const Time& o) const { return *this == o && offset_ == o.offset_; }

 private:
  Time(int64_t seconds, int32_t nanos, int32_t offset)
      : seconds_(seconds), nanos_(nanos), offset_(offset) {}
  friend Result<Time> parseRFC3339(std::string_view text);

  int64_t seconds_ = 0;  // since 0001-01-01T00:00:00Z
  int32_t nanos_ = 0;    // 0..999'999'999
  int32_t offset_ = 0;   // east of UTC
};

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". The fraction may have any number of
// digits (nanoseconds are kept); the zone is mandatory; "T" and "Z" are upper case. An invalid
// calendar date or clock time is an error that quotes the text.
Result<Time> parseRFC3339(std::string_view text);

// Writes the time in its own offset ("Z" when the offset is zero) with as many fractional
// digits as needed: none for whole seconds, at most nine.
std::string formatRFC3339(const Time& t);

}  // namespace quillmar::base
