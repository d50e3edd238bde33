// The duration notation of settings and flags ("500ms", "1.5h", "2h45m") and the compact
// duration text used in messages ("0s", "900ms", "1.5ms", "2m3.5s", "1h0m0s").
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quillmar::base {

// Parses an optional sign followed by one or more decimal numbers, each with an optional
// fraction and a unit out of ns, us, µs, ms, s, m, h. A bare "0" is the only number allowed
// without a unit. Nothing is trimmed; a value beyond the range of Duration fails.
Result<Duration> parseDuration(std::string_view text);

// Zero is "0s"; below one second the largest fitting unit of ns, µs, ms with its fraction;
// from one second on hours and minutes where present (minutes whenever hours are) and seconds
// with up to nine decimals. Trailing zeros of fractions are dropped.
std::string formatDuration(Duration d);

}  // namespace quillmar::base
