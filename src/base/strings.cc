/*
 * ASCII-only case mapping, comparison and trimming, built on two per-byte helpers.
 */
#include "base/strings.h"

#include <algorithm>

namespace quillmar::base {

namespace {

char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), lowerChar);
  return out;
}

std::string upperASCII(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), upperChar);
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  // ranges::equal also requires equal lengths, so "host" and "hosts" differ.
  return std::ranges::equal(a, b, [](char x, char y) { return lowerChar(x) == lowerChar(y); });
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = s.find_first_not_of(kSpace);
  // Empty or all-space input; without this, substr would throw on npos.
  if (begin == std::string_view::npos) return {};
  // The result points into the caller's text. For " ab " begin is 1 and the length 2 - 1 + 1 = 2.
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

}  // namespace quillmar::base
