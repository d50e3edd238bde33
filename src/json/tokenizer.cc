/*
 * Turns bytes pulled from a ByteSource into JSON tokens without holding the document. Bytes enter
 * through peek, which refills the buffer when it runs out; token() then acts on what expect_
 * allows next, while stack_ remembers which containers are open. next() and skipValue() both run
 * on token(), so skipped values get the same grammar checks as returned ones. The first syntax or
 * source error is stored in error_ and ends all further reading.
 */
#include "json/tokenizer.h"

#include <fmt/format.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "json/scan.h"

namespace quillmar::json {

namespace {

bool isHex(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isNumberChar(int c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Lies outside the 0 to 255 range of real bytes, so a 0xFF byte is not mistaken for the end.
constexpr int kEnd = -1;

// The length of the run of bytes at `p` that need no attention inside a string: anything but
// a quote, a backslash or a control character. Strings hold nearly all of a large document's
// bytes, so this scan, sixteen bytes at a time where the processor allows, sets the pace.
size_t plainRun(const char* p, size_t n) {
  size_t i = 0;
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1f);
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // The unsigned minimum equals v exactly when v is at most 0x1f. A signed comparison would also
    // catch bytes from 0x80 up, which are ordinary here: for 0xC3 the minimum is 0x1f, so it does
    // not match.
    __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v));
    // Bit k of the mask stands for byte k, so the lowest set bit is the first special byte: a mask
    // of 0x20 returns i + 5.
    if (int mask = _mm_movemask_epi8(special)) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  // Handles the last bytes that do not fill a block of sixteen, or all of them without SSE2.
  for (; i < n; ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
  }
  return i;
}

}  // namespace

// The source is held by reference and must outlive the tokenizer. The buffer has at least one
// byte, because a read of size zero could only return 0, which means end of input.
Tokenizer::Tokenizer(ByteSource& source, TokenizerOptions options)
    : source_(source), options_(options), buf_(std::max<size_t>(options.bufferSize, 1)) {}

// Returns the next byte without consuming it; callers advance pos_ themselves once they accept it.
int Tokenizer::peek() {
  if (pos_ < len_) return static_cast<unsigned char>(buf_[pos_]);
  if (eof_ || error_) return kEnd;
  // The used-up buffer is counted before the read, so offset() is right even when the read fails:
  // after one full buffer of 4 bytes it is 4 + 0.
  consumed_ += len_;
  pos_ = len_ = 0;
  base::Result<size_t> n = source_.read(buf_.data(), buf_.size());
  if (!n) {
    error_ = base::Errorf("json: read at offset {}: {}", consumed_, n.error());
    return kEnd;
  }
  if (*n == 0) {
    eof_ = true;
    return kEnd;
  }
  // Keeps len_ inside the buffer even if a source reports more than it was asked for.
  len_ = std::min(*n, buf_.size());
  return static_cast<unsigned char>(buf_[0]);
}

int Tokenizer::peekNonSpace() {
  for (;;) {
    int c = peek();
    // The end is tested before the cast, as -1 would otherwise be treated as a character.
    if (c == kEnd || !scan::isSpace(static_cast<char>(c))) return c;
    ++pos_;
  }
}

base::Error Tokenizer::syntax(std::string_view problem) {
  // The position is that of the next unconsumed byte, so callers report a bad byte before stepping
  // past it. For a malformed number it is the position after the collected text.
  if (!error_) error_ = base::Error::New(fmt::format("json: {} at offset {}", problem, offset()));
  return error_;
}

// At top level another value may follow with no comma, which is how "[] []" yields two values.
void Tokenizer::afterValue() { expect_ = stack_.empty() ? Expect::Value : Expect::CommaOrClose; }

// Expects the opening quote to be consumed already. The escape state lives outside the buffer, so
// an escape may be split across reads.
base::Status Tokenizer::readString(bool keep, std::string& out) {
  // The text between the quotes is checked byte by byte here (escapes, control characters);
  // a kept string is then decoded by the scanner every other reader uses.
  std::string raw;
  enum class State { Plain, Escape, Hex } state = State::Plain;
  int hexLeft = 0;
  for (;;) {
    if (state == State::Plain && pos_ < len_) {
      size_t run = plainRun(buf_.data() + pos_, len_ - pos_);
      if (keep) {
        // Up to the limit only: the byte-wise step below reports an overlong string.
        run = std::min(run, options_.maxToken - std::min(raw.size(), options_.maxToken));
        raw.append(buf_.data() + pos_, run);
      }
      pos_ += run;
    }
    int c = peek();
    if (c == kEnd) return error_ ? error_ : syntax("unexpected end of input in string");
    if (keep) {
      if (raw.size() >= options_.maxToken) {
        return syntax(fmt::format("string longer than {} bytes", options_.maxToken));
      }
      // The closing quote goes into raw as well, because scan::string reads until it finds one.
      raw.push_back(static_cast<char>(c));
    }
    switch (state) {
      case State::Plain:
        if (c == '"') {
          ++pos_;
          if (keep) {
            scan::Fault fault;
            // The result is not tested: the states above have already applied the checks for
            // control characters, escapes and hex digits on which the scanner would fail.
            scan::string(raw.data(), raw.data() + raw.size(), &out, fault);
          }
          return {};
        }
        if (c < 0x20) return syntax("control character in string");
        if (c == '\\') state = State::Escape;
        break;
      case State::Escape:
        if (c == 'u') {
          state = State::Hex;
          hexLeft = 4;
        } else if (std::string_view("\"\\/bfnrt").find(static_cast<char>(c)) !=
                   std::string_view::npos) {
          state = State::Plain;
        } else {
          return syntax("invalid escape in string");
        }
        break;
      case State::Hex:
        if (!isHex(c)) return syntax("invalid \\u escape in string");
        // Only the four digits are checked here; pairing of surrogates is left to scan::string.
        if (--hexLeft == 0) state = State::Plain;
        break;
    }
    ++pos_;
  }
}

// Collects every character that can occur in a number, across refills, and checks the grammar
// afterwards. The caller passes an empty string. "1-2" is collected whole, and since scan::number
// stops at the second minus it is refused.
base::Status Tokenizer::readNumber(std::string& out) {
  for (int c = peek(); c != kEnd && isNumberChar(c); c = peek()) {
    if (out.size() >= options_.maxToken) {
      return syntax(fmt::format("number longer than {} bytes", options_.maxToken));
    }
    out.push_back(static_cast<char>(c));
    ++pos_;
  }
  // A failed read also ends the loop, and the digits so far may be only part of the number, so
  // they are not returned.
  if (error_) return error_;
  scan::Fault fault;
  const char* end = scan::number(out.data(), out.data() + out.size(), fault);
  if (!end) return syntax(fault.problem);
  if (end != out.data() + out.size()) return syntax("invalid number");
  return {};
}

base::Status Tokenizer::readLiteral(Token& out) {
  std::string word;
  // Six letters are one more than "false" needs: "falsey" is collected whole and refused rather
  // than read as false, and a long run of letters stays bounded.
  for (int c = peek(); c >= 'a' && c <= 'z' && word.size() < 6; c = peek()) {
    word.push_back(static_cast<char>(c));
    ++pos_;
  }
  if (error_) return error_;
  if (word == "true" || word == "false") {
    out.kind = TokenKind::Bool;
    out.boolean = word == "true";
  } else if (word == "null") {
    out.kind = TokenKind::Null;
  } else {
    return syntax("invalid literal");
  }
  return {};
}

base::Result<Token> Tokenizer::next() { return token(true); }

base::Result<Token> Tokenizer::token(bool keep) {
  if (error_) return base::fail(error_);
  for (;;) {
    int c = peekNonSpace();
    if (c == kEnd) {
      if (error_) return base::fail(error_);
      // Input may end only between top-level values. The default token has kind End, and later
      // calls return it again.
      if (expect_ == Expect::Value && stack_.empty()) return Token{};
      return base::fail(syntax("unexpected end of input"));
    }
    Token t;
    switch (expect_) {
      case Expect::Colon:
        if (c != ':') return base::fail(syntax("expected ':' after object key"));
        ++pos_;
        expect_ = Expect::Value;
        continue;
      case Expect::CommaOrClose:
        if (c == ',') {
          ++pos_;
          // After a comma a close is no longer accepted, which rejects both {"a":1,} and [1,].
          expect_ = stack_.back() ? Expect::Key : Expect::Value;
          continue;
        }
        if (c != (stack_.back() ? '}' : ']')) {
          return base::fail(syntax("unexpected character " + scan::describe(static_cast<char>(c))));
        }
        break;  // closes below
      case Expect::KeyOrClose:
      case Expect::Key:
        if (c == '}' && expect_ == Expect::KeyOrClose) break;  // closes below
        if (c != '"') return base::fail(syntax("expected object key"));
        ++pos_;
        t.kind = TokenKind::String;
        if (base::Status s = readString(keep, t.text)) return base::fail(s);
        expect_ = Expect::Colon;
        return t;
      case Expect::ValueOrClose:
      case Expect::Value:
        if (c == ']' && expect_ == Expect::ValueOrClose) break;  // closes below
        if (c == '{' || c == '[') {
          // With the default limit the 512th nested container opens and the 513th is refused.
          if (stack_.size() >= options_.maxDepth) {
            return base::fail(syntax(fmt::format("nesting deeper than {}", options_.maxDepth)));
          }
          ++pos_;
          stack_.push_back(c == '{');
          expect_ = c == '{' ? Expect::KeyOrClose : Expect::ValueOrClose;
          t.kind = c == '{' ? TokenKind::BeginObject : TokenKind::BeginArray;
          return t;
        }
        if (c == '"') {
          ++pos_;
          t.kind = TokenKind::String;
          if (base::Status s = readString(keep, t.text)) return base::fail(s);
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          t.kind = TokenKind::Number;
          if (base::Status s = readNumber(t.text)) return base::fail(s);
        } else if (c >= 'a' && c <= 'z') {
          if (base::Status s = readLiteral(t)) return base::fail(s);
        } else {
          return base::fail(syntax("unexpected character " + scan::describe(static_cast<char>(c))));
        }
        // Only scalars get here. A container counts as a finished value when its close is read
        // below.
        afterValue();
        return t;
    }
    // A closing delimiter that matches the innermost container.
    ++pos_;
    // The kind is taken from the stack before the pop removes it.
    t.kind = stack_.back() ? TokenKind::EndObject : TokenKind::EndArray;
    stack_.pop_back();
    afterValue();
    return t;
  }
}

bool Tokenizer::more() {
  // At top level there is no container to close, so the answer is plainly yes.
  if (error_ || stack_.empty()) return true;
  // Consumes white space but leaves a comma in place for next() or skipValue(). At the end of
  // input c is -1, which matches no closing character and gives true.
  int c = peekNonSpace();
  switch (expect_) {
    case Expect::CommaOrClose:
      return c != (stack_.back() ? '}' : ']');
    case Expect::ValueOrClose:
      return c != ']';
    case Expect::KeyOrClose:
      return c != '}';
    default:
      return true;
  }
}

base::Status Tokenizer::skipValue() {
  if (error_) return error_;
  // Step over a pending comma or colon so that the value itself comes next.
  int c = peekNonSpace();
  if ((expect_ == Expect::CommaOrClose && c == ',') || (expect_ == Expect::Colon && c == ':')) {
    ++pos_;
    // A comma in an object leads to a key, so the call then fails below, with the comma consumed
    // and the key still readable by next().
    expect_ = expect_ == Expect::Colon || !stack_.back() ? Expect::Value : Expect::Key;
    c = peekNonSpace();
  }
  if (error_) return error_;
  bool atValue = expect_ == Expect::Value || (expect_ == Expect::ValueOrClose && c != ']');
  // This error is not stored in error_, so the caller can go on reading. Looping over an array
  // until skipValue() fails relies on that.
  if (!atValue) return base::Error::New("json: no value to skip here");
  // For [1,{}] the depth goes 1, 1, 2, 1, 0. A scalar leaves it at 0 and ends the loop after one
  // token. Brackets inside strings do not count, as they arrive within String tokens.
  size_t depth = 0;
  do {
    base::Result<Token> t = token(false);
    if (!t) return t.error();
    switch (t->kind) {
      case TokenKind::BeginObject:
      case TokenKind::BeginArray:
        ++depth;
        break;
      case TokenKind::EndObject:
      case TokenKind::EndArray:
        --depth;
        break;
      // Comes up only at top level with no value left; inside a container the end of input is
      // already a syntax error.
      case TokenKind::End:
        return base::Error::New("json: no value to skip at end of input");
      default:
        break;
    }
  } while (depth > 0);
  return {};
}

}  // namespace quillmar::json
