// Failure codes (dotted lower-case words such as endpoint.not_found, shared with the service) and
// the client's own message keys (msg.tunnel.open) turned into the Russian texts users read.
#pragma once

#include <array>
#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/printf.h"

namespace quillmar::reasons {

// The reason table's text for `code`, shown as it stands (it holds no placeholders), or nothing
// when the table does not know the code.
std::optional<std::string_view> Lookup(std::string_view code);

// The text for a reason code or message key, filled with `values` like base::formatf: the
// reason table is searched first, then the message table; an unknown key comes back unchanged
// and the values are ignored. A value without a placeholder or a placeholder without a value
// shows up as a visible marker ("%!s(MISSING)", "%!(EXTRA string=...)").
std::string Format(std::string_view key, std::span<const base::FormatArg> values);

template <class... A>
requires(std::constructible_from<base::FormatArg, const A&>&&...) std::string
    Format(std::string_view key, const A&... values) {
  const std::array<base::FormatArg, sizeof...(A)> list{base::FormatArg(values)...};
  return Format(key, std::span<const base::FormatArg>(list));
}

}  // namespace quillmar::reasons
