// Feeds arbitrary bytes to every JSON reader and checks that they agree with each other:
// the tokenizer accepts exactly the documents the parser accepts, re-indentation of an
// accepted document is accepted again and keeps its compact form, and writing a parsed value
// gives text that parses back to the same writing.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"
#include "json/tokenizer.h"

namespace {

using namespace quillmar;

class Chunks : public json::ByteSource {
 public:
  Chunks(std::string_view text, size_t chunk) : text_(text), chunk_(chunk) {}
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

// Whether the tokenizer reads exactly one complete top-level value and then the end.
bool tokenizerAcceptsOne(std::string_view text, size_t chunk, bool skip) {
  Chunks src(text, chunk);
  json::Tokenizer t(src, {.bufferSize = chunk, .maxToken = 1 << 20});
  if (skip) {
    if (t.skipValue()) return false;
  } else {
    int depth = 0;
    do {
      base::Result<json::Token> tok = t.next();
      if (!tok || tok->kind == json::TokenKind::End) return false;
      if (tok->kind == json::TokenKind::BeginObject || tok->kind == json::TokenKind::BeginArray) {
        ++depth;
      } else if (tok->kind == json::TokenKind::EndObject ||
                 tok->kind == json::TokenKind::EndArray) {
        --depth;
      }
    } while (depth > 0);
  }
  base::Result<json::Token> last = t.next();
  return last && last->kind == json::TokenKind::End;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<json::Value> v = json::parse(text);
  size_t chunk = size ? 1 + data[0] % 7 : 1;
  check(tokenizerAcceptsOne(text, chunk, false) == v.has_value());
  check(tokenizerAcceptsOne(text, chunk, true) == v.has_value());

  base::Result<std::string> indented = json::reindent(text);
  if (!v) {
    check(!indented);
    return 0;
  }
  std::string compact = json::encode(*v);
  base::Result<json::Value> again = json::parse(compact);
  check(again.has_value());
  check(json::encode(*again) == compact);

  check(indented.has_value());
  base::Result<json::Value> reread = json::parse(*indented);
  check(reread.has_value());
  check(json::encode(*reread) == compact);
  return 0;
}
