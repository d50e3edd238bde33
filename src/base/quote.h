// Quoting of texts for messages: double quotes around the text, backslash escapes for what a
// reader could not see or could mistake, printable characters of any script kept as they are.
#pragma once

#include <string>
#include <string_view>

namespace quillmar::base {

// Quotes `text`: \" and \\ for quote and backslash; \a \b \f \n \r \t \v; other non-printable
// characters as \xNN (below U+0080), \uNNNN or \UNNNNNNNN; bytes that are not valid UTF-8 as
// \xNN each. Non-printable are the control characters, format characters (bidirectional
// controls, zero-width characters, the byte-order mark), separators other than the space,
// private-use characters and non-characters.
std::string quote(std::string_view text);

}  // namespace quillmar::base
