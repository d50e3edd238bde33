// The lexical rules shared by the parser, re-indentation and the pull tokenizer, so that every
// reader of JSON accepts exactly the same texts. Internal to the json component.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmar::json::scan {

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A lexical failure: where and what.
struct Fault {
  const char* at = nullptr;
  std::string_view problem;
};

// Scans a number starting at `p`; returns the end of its text, or nullptr with `fault` set.
// Text after the number is not examined.
const char* number(const char* p, const char* end, Fault& fault);

// Scans a string whose opening quote is just before `p`; returns the position after the closing
// quote, or nullptr with `fault` set. With `out`, the decoded contents are appended to it: lone
// surrogate escapes and invalid UTF-8 become U+FFFD.
const char* string(const char* p, const char* end, std::string* out, Fault& fault);

// Whether `text` starts with a literal word and which: "true", "false" or "null".
enum class Literal { None, True, False, Null };
Literal literal(std::string_view text);

// A character for an error message: 'x' when printable ASCII, else its hex code.
std::string describe(char c);

}  // namespace quillmar::json::scan
