/*
 * Converts between duration text and a signed 64-bit count of nanoseconds. Parsing strips the
 * sign, then reads number and unit in turn from a shrinking view and adds them up as an unsigned
 * magnitude, checking the range before each step that could exceed it. Formatting works from the
 * lowest digit up, appending to a reversed string that is turned round at the end. Both directions
 * use unsigned magnitudes because the most negative value has no positive counterpart in 64 bits.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

namespace quillmar::base {

namespace {

constexpr uint64_t kMicrosecond = 1000;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;

// The largest magnitude a Duration can hold; one more is allowed for a negative value.
constexpr uint64_t kMaxMagnitude = std::numeric_limits<int64_t>::max();

struct Unit {
  std::string_view name;
  uint64_t nanoseconds;
};
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", kMicrosecond},
    {"\u00B5s", kMicrosecond},
    {"ms", kMillisecond},
    {"s", kSecond},
    {"m", kMinute},
    {"h", kHour},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

Error invalid(std::string_view text) { return Errorf("time: invalid duration \"{}\"", text); }

// One number of the notation: the integer part and the fraction as digits over a power of ten.
struct Number {
  // "1.25" is read as whole 1, fraction 25 and scale 100. `empty` stays true when no digit was
  // seen on either side of the point, which is how "." is told from "0".
  uint64_t whole = 0;
  uint64_t fraction = 0;
  uint64_t scale = 1;
  bool overflow = false;
  bool empty = true;
};

Number readNumber(std::string_view& s) {
  Number n;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    n.empty = false;
    const uint64_t digit = s[i] - '0';
    // The limit is 2^63, checked before multiplying. After 922337203685477580 a digit 8 still fits
    // and a 9 does not. The flag stays set while the remaining digits are consumed, so a wrapped
    // `whole` must not be used.
    if (n.whole > (kMaxMagnitude + 1 - digit) / 10) n.overflow = true;
    n.whole = n.whole * 10 + digit;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      n.empty = false;
      // Digits beyond what 64 bits can scale change nothing at nanosecond precision: drop them.
      if (n.scale <= std::numeric_limits<uint64_t>::max() / 10) {
        n.fraction = n.fraction * 10 + (s[i] - '0');
        n.scale *= 10;
      }
    }
  }
  s.remove_prefix(i);
  return n;
}

// Takes everything up to the next digit or point as the name, so "1h30m" yields "h" and "1s "
// yields "s " with its space, which matches no unit. The view advances even when nullptr is
// returned.
const Unit* readUnit(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
  const std::string_view name = s.substr(0, i);
  s.remove_prefix(i);
  for (const Unit& u : kUnits) {
    if (u.name == name) return &u;
  }
  return nullptr;
}

// Appends v/10^precision with its fraction, trailing zeros dropped; returns the whole part.
uint64_t appendFraction(std::string& reversed, uint64_t v, int precision) {
  bool significant = false;
  for (int i = 0; i < precision; ++i) {
    const uint64_t digit = v % 10;
    significant = significant || digit != 0;
    // Zeros are skipped until the first nonzero digit from the right; later ones are kept, so 1050
    // with precision 3 appends "50." and returns 1.
    if (significant) reversed += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (significant) reversed += '.';
  return v;
}

void appendInteger(std::string& reversed, uint64_t v) {
  // Runs at least once, so zero still gives a digit, as the minutes and seconds of "1h0m0s" need.
  do {
    reversed += static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

}  // namespace

Result<Duration> parseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Compared after the sign is gone, so "-0" and "+0" pass too, while "00" goes on to need a unit.
  if (s == "0") return Duration::zero();
  if (s.empty()) return fail(invalid(text));
  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !isDigit(s[0])) return fail(invalid(text));
    const Number n = readNumber(s);
    if (n.empty || n.overflow) return fail(invalid(text));
    if (s.empty()) return fail(Errorf("time: missing unit in duration \"{}\"", text));
    // Saved for the error message, since readUnit removes the name from `s`.
    const std::string_view unitText = s.substr(0, s.find_first_of(".0123456789"));
    const Unit* unit = readUnit(s);
    if (!unit) return fail(Errorf("time: unknown unit \"{}\" in duration \"{}\"", unitText, text));
    // Keeps the multiplication from wrapping: for hours the quotient is 2562047, so "2562048h"
    // fails here.
    if (n.whole > (kMaxMagnitude + 1) / unit->nanoseconds) return fail(invalid(text));
    uint64_t value = n.whole * unit->nanoseconds;
    // fraction/scale < 1, so this adds less than one unit.
    value += static_cast<uint64_t>(static_cast<double>(n.fraction) *
                                   (static_cast<double>(unit->nanoseconds) / n.scale));
    // `total` never exceeds 2^63, so the subtraction cannot wrap. "2562047h48m" passes the check
    // above and fails here.
    if (value > kMaxMagnitude + 1 - total) return fail(invalid(text));
    total += value;
  }
  // Only exactly 2^63 gets here. It fits only as the negative minimum, returned directly because
  // its magnitude does not fit int64_t.
  if (total > kMaxMagnitude) {
    if (!negative) return fail(invalid(text));
    return Duration(std::numeric_limits<int64_t>::min());
  }
  const auto magnitude = static_cast<int64_t>(total);
  return Duration(negative ? -magnitude : magnitude);
}

std::string formatDuration(Duration d) {
  const int64_t count = d.count();
  if (count == 0) return "0s";
  // Negating in unsigned arithmetic is defined for the minimum too, giving 2^63.
  uint64_t u = count < 0 ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  // Built back to front, then reversed once.
  std::string out;
  if (u < kSecond) {
    int precision = 0;
    if (u < kMicrosecond) {
      out = "sn";
    } else if (u < kMillisecond) {
      out = "s\xB5\xC2";  // "µs" reversed byte-wise
      precision = 3;
    } else {
      out = "sm";
      precision = 6;
    }
    // The argument is evaluated first, so the fraction lands in `out` before the whole part, as
    // reversed order requires.
    appendInteger(out, appendFraction(out, u, precision));
  } else {
    out = "s";
    // For 123500ms this appends "5." and returns 123; then 3, 'm' and 2 make "s5.3m2", which
    // reverses to "2m3.5s".
    u = appendFraction(out, u, 9);
    appendInteger(out, u % 60);
    u /= 60;
    if (u > 0) {
      out += 'm';
      appendInteger(out, u % 60);
      u /= 60;
      if (u > 0) {
        out += 'h';
        appendInteger(out, u);
      }
    }
  }
  if (count < 0) out += '-';
  return std::string(out.rbegin(), out.rend());
}

}  // namespace quillmar::base
