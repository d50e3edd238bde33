#include "sandbox/exchange.h"

#include <algorithm>

namespace quillmar::sandbox {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::string_view HttpRequest::header(std::string_view name) const {
  for (const Pair& h : headers) {
    if (equalFold(h.name, name)) return h.value;
  }
  return {};
}

}  // namespace quillmar::sandbox
