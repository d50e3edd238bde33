// A pull tokenizer for JSON documents too large to hold: it reads a byte source through a
// fixed buffer and hands out one token at a time, checking the grammar as it goes (commas and
// colons are checked and not returned). Memory stays bounded by the buffer, the longest token
// kept and the nesting depth, whatever the size of the document.
//
//   json::Tokenizer t(source);
//   expect BeginObject; then for each member: next() gives the key as a String token, then
//   either next() for the value's tokens or skipValue() to pass over it whole.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"

namespace quillmar::json {

// Where the tokenizer pulls bytes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `size` bytes into `buf`: the count read, 0 at the end, or an error.
  virtual base::Result<size_t> read(char* buf, size_t size) = 0;
};

enum class TokenKind {
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  String,
  Number,
  Bool,
  Null,
  End
};

struct Token {
  TokenKind kind = TokenKind::End;
  // A string's decoded text (keys included) or a number's text as written.
  std::string text;
  bool boolean = false;
};

struct TokenizerOptions {
  size_t bufferSize = 64 * 1024;
  // A longer string or number is an error when returned by next(); skipValue() passes over
  // strings of any length without keeping them.
  size_t maxToken = 16 * 1024 * 1024;
  size_t maxDepth = 512;
};

class Tokenizer {
 public:
  explicit Tokenizer(ByteSource& source, TokenizerOptions options = {});

  // The next token. End when the input ends between top-level values; a document may hold
  // several values one after another. Errors (syntax, source failures) are sticky.
  base::Result<Token> next();

  // Passes over the next value whole: a scalar, or a container with everything in it.
  // An error when the next token is not the start of a value.
  base::Status skipValue();

  // Whether the innermost open container has another member or element before its close. A
  // syntax error or the end of input counts as "more", so that the next read reports it.
  bool more();

  // Bytes consumed so far (for messages).
  size_t offset() const { return consumed_ + pos_; }

 private:
  enum class Expect { Value, ValueOrClose, Key, KeyOrClose, Colon, CommaOrClose };
  int peek();
  int peekNonSpace();
  base::Result<Token> token(bool keep);
  base::Status readString(bool keep, std::string& out);
  base::Status readNumber(std::string& out);
  base::Status readLiteral(Token& out);
  void afterValue();
  base::Error syntax(std::string_view problem);

  ByteSource& source_;
  TokenizerOptions options_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  size_t consumed_ = 0;  // bytes before buf_[0]
  bool eof_ = false;
  std::vector<bool> stack_;  // open containers: true for objects
  Expect expect_ = Expect::Value;
  base::Error error_;
};

}  // namespace quillmar::json
