// Helpers the fuzz targets share: splitting one input into the fields a reader takes, a byte
// source that hands an input out in small pieces, and the check that turns a broken rule into a
// finding.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "json/tokenizer.h"

namespace quillmar::fuzzing {

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken rule: named on standard error, then the abort libFuzzer reports with the input.
inline void check(bool holds, const char* rule) {
  if (holds) return;
  std::fprintf(stderr, "finding: %s\n", rule);
  std::abort();
}

// `count` fields separated by `sep`; the last takes the rest of the input, missing ones are empty.
inline std::vector<std::string> fields(std::string_view input, size_t count, char sep = '\n') {
  std::vector<std::string> out;
  while (out.size() + 1 < count) {
    size_t at = input.find(sep);
    if (at == std::string_view::npos) break;
    out.emplace_back(input.substr(0, at));
    input.remove_prefix(at + 1);
  }
  out.emplace_back(input);
  out.resize(count);
  return out;
}

// Every field separated by `sep`.
inline std::vector<std::string> split(std::string_view input, char sep) {
  std::vector<std::string> out;
  for (size_t start = 0; start <= input.size();) {
    size_t at = std::min(input.find(sep, start), input.size());
    out.emplace_back(input.substr(start, at - start));
    start = at + 1;
  }
  return out;
}

// Hands `text` out at most `chunk` bytes per read, the way a network body arrives.
class Chunks : public json::ByteSource {
 public:
  Chunks(std::string_view text, size_t chunk) : text_(text), chunk_(std::max<size_t>(chunk, 1)) {}
  base::Result<size_t> read(char* buf, size_t size) override {
    size_t n = std::min({size, chunk_, text_.size()});
    std::copy_n(text_.data(), n, buf);
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
  size_t chunk_;
};

}  // namespace quillmar::fuzzing
