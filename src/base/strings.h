// ASCII text helpers for protocol texts (header names, schemes, hosts, methods, arguments):
// only ASCII letters change case and only ASCII white space is trimmed, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace quillmar::base {

std::string lowerASCII(std::string_view s);
std::string upperASCII(std::string_view s);
// Equal when ASCII letter case is ignored.
bool equalFoldASCII(std::string_view a, std::string_view b);
// `s` without space, \t, \n, \v, \f and \r at both ends.
std::string_view trimSpace(std::string_view s);

}  // namespace quillmar::base
