// Small text helpers of the sandbox's routes: URL decoding, form and query parsing, HTML
// escaping and the service's way of writing times.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timetext.h"
#include "sandbox/store.h"

namespace quillmar::sandbox {

// Decodes %XX escapes; with `plusIsSpace` (forms, queries) also '+' as a space. Nullopt when an
// escape is cut short or not hexadecimal.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

// Splits "a=1&b=&c" into name/value pairs in order, decoding both sides. Undecodable parts are
// kept as written: a sender's query is stored, not judged.
std::vector<Pair> parseQuery(std::string_view query);

// The value of the first pair with this exact name.
std::optional<std::string> lookup(const std::vector<Pair>& pairs, std::string_view name);

// Escapes &, <, >, " and ' for text and attribute values.
std::string escapeHTML(std::string_view text);

// The instant in the machine's local zone offset at that instant.
base::Time localTime(SystemTime t);

// Parses a non-negative decimal integer without sign or spaces.
std::optional<int64_t> parseCount(std::string_view text);

}  // namespace quillmar::sandbox
