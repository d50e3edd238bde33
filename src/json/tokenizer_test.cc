/*
 * Tests the pull tokenizer against sources that deliver text in small pieces, generate it on the
 * fly or fail at the end. Most tests turn the token stream into short strings and compare them
 * with a fixed list, or with the verdict of valid() on the same text. Others mix next(),
 * skipValue() and more() on one tokenizer to check that each leaves it where the others can go on.
 * A base::Status or base::Error that converts to true is a failure, so ASSERT_FALSE on a skip
 * means that it worked.
 */
#include "json/tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "json/json.h"

namespace quillmar::json {
namespace {

using ::testing::HasSubstr;

// Hands out a text at most `chunk` bytes per read, then optionally fails instead of ending.
class TextSource : public ByteSource {
 public:
  explicit TextSource(std::string text, size_t chunk = 1, base::Error failAtEnd = {})
      : text_(std::move(text)), chunk_(chunk), failAtEnd_(std::move(failAtEnd)) {}
  base::Result<size_t> read(char* buf, size_t size) override {
    // The failure comes only after all the text has been delivered. Without one, the count below
    // is 0 at that point, which signals the end of input.
    if (pos_ == text_.size() && failAtEnd_) return base::fail(failAtEnd_);
    size_t n = std::min({size, chunk_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }
  size_t position() const { return pos_; }

 private:
  std::string text_;
  size_t chunk_;
  base::Error failAtEnd_;
  size_t pos_ = 0;
};

// Produces `[` "aaaa...a" `]` with `n` letters without ever holding them.
class LongStringSource : public ByteSource {
 public:
  // The four extra bytes are the two brackets and the two quotes.
  explicit LongStringSource(size_t n) : total_(n + 4) {}
  base::Result<size_t> read(char* buf, size_t size) override {
    size_t n = 0;
    for (; n < size && pos_ < total_; ++n, ++pos_) {
      // With 3 letters the total is 7: the bracket is at 0, the quotes at 1 and 5, the letters at
      // 2 to 4 and the closing bracket at 6.
      buf[n] = pos_ == 0                         ? '['
               : pos_ == 1 || pos_ == total_ - 2 ? '"'
               : pos_ == total_ - 1              ? ']'
                                                 : 'a';
    }
    return n;
  }

 private:
  size_t total_;
  size_t pos_ = 0;
};

// The "s:" and "n:" prefixes keep the string "7" apart from the number 7, and a string holding "{"
// apart from a real opening brace.
std::string describe(const Token& t) {
  switch (t.kind) {
    case TokenKind::BeginObject:
      return "{";
    case TokenKind::EndObject:
      return "}";
    case TokenKind::BeginArray:
      return "[";
    case TokenKind::EndArray:
      return "]";
    case TokenKind::String:
      return "s:" + t.text;
    case TokenKind::Number:
      return "n:" + t.text;
    case TokenKind::Bool:
      return t.boolean ? "true" : "false";
    case TokenKind::Null:
      return "null";
    case TokenKind::End:
      return "end";
  }
  return "?";
}

// All tokens up to End, or the error text as the last entry.
std::vector<std::string> tokens(Tokenizer& t) {
  // Stops at the first error, because the tokenizer would return that same error forever.
  std::vector<std::string> out;
  for (;;) {
    base::Result<Token> tok = t.next();
    if (!tok) {
      out.push_back("error: " + tok.error().message());
      return out;
    }
    out.push_back(describe(*tok));
    if (tok->kind == TokenKind::End) return out;
  }
}

TEST(Tokenizer, ReadsEveryTokenFedOneByteAtATime) {
  TextSource src(R"( {"a\u00e9": [1.5e3, -0, true, false, null, "x\"y", {}, []],
                    "b" : {"c":"\ud83d\ude00"}} 7 "z" )");
  // A one-byte buffer forces a refill at every byte, so escapes, the surrogate pair, numbers and
  // literals are all split across reads. The two values after the object check that several
  // top-level values are accepted.
  Tokenizer t(src, {.bufferSize = 1});
  EXPECT_THAT(tokens(t),
              ::testing::ElementsAre("{", "s:a\xC3\xA9", "[", "n:1.5e3", "n:-0", "true", "false",
                                     "null", "s:x\"y", "{", "}", "[", "]", "]", "s:b", "{", "s:c",
                                     "s:\xF0\x9F\x98\x80", "}", "}", "n:7", "s:z", "end"));
}

TEST(Tokenizer, AgreesWithTheParserOnWhatIsOneValidDocument) {
  // Both valid and broken texts are listed without a verdict, since valid() supplies it. The last
  // two sit on either side of the default depth limit: 512 nested arrays fit, and a 513th bracket
  // does not.
  const std::string docs[] = {
      "0",
      "-0",
      "1e5",
      "[1,[2,{}]]",
      R"({"a":{"b":[]}})",
      "\"\\ud800\"",
      " null ",
      "01",
      "1.",
      "-",
      "[1,]",
      R"({"a":1,})",
      "[1 2]",
      R"({"a" 1})",
      R"({"a":})",
      "{,}",
      "[,1]",
      "{a:1}",
      "[tru]",
      "[truex]",
      "[nulll]",
      "\"\\q\"",
      "\"\\u12g4\"",
      "\"a\x01\"",
      "\"abc",
      "[",
      "]",
      "}",
      "{\"a\":1]",
      "[1}",
      "\xEF\xBB\xBF[]",
      "",
      "[] []",
      "1x",
      std::string(512, '[') + std::string(512, ']'),
      std::string(513, '['),
  };
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc.substr(0, 40));
    TextSource src(doc, 3);
    // The two-byte buffer is smaller than the source's chunk of 3, so each read is limited by the
    // buffer and most tokens straddle a refill.
    Tokenizer t(src, {.bufferSize = 2});
    std::vector<std::string> got = tokens(t);
    // One complete value followed by the end: count top-level values by depth.
    int depth = 0;
    // The tokenizer accepts a sequence of values, while valid() judges a single document. Counting
    // the top-level values bridges the two: "[] []" gives 2 and an empty text gives 0, so neither
    // counts as one document.
    int values = 0;
    bool failed = false;
    for (const std::string& g : got) {
      if (g.starts_with("error")) failed = true;
      if (g == "{" || g == "[") ++depth;
      if (g == "}" || g == "]") --depth;
      // The depth has been updated by now, so a container is counted once, at the close that
      // brings it back to 0, and its opening token is left out.
      if (depth == 0 && g != "end" && !g.starts_with("error") && !(g == "{" || g == "[")) {
        ++values;
      }
    }
    EXPECT_EQ(!failed && values == 1, valid(doc));
  }
}

TEST(Tokenizer, SkipValueCountsEntriesInConstantMemory) {
  // Brackets and an escaped quote are placed inside strings, where they must not affect the depth
  // that skipValue() counts.
  std::string doc = R"({"log": {"version": "1.2", "creator": {"name": "x"},
      "entries": [{"request": {"url": "http://a/", "headers": [{"name": "h", "value": "]}"}]}},
                  [], "s", 12, null, {"deep": [[[{"x": "\"]"}]]]}]}})";
  TextSource src(doc);
  Tokenizer t(src, {.bufferSize = 1});
  // A failed ASSERT here leaves only the lambda, not the whole test.
  auto expect = [&](TokenKind k, std::string text = "") {
    base::Result<Token> tok = t.next();
    ASSERT_TRUE(tok) << tok.error().message();
    EXPECT_EQ(tok->kind, k);
    EXPECT_EQ(tok->text, text);
  };
  expect(TokenKind::BeginObject);
  expect(TokenKind::String, "log");
  expect(TokenKind::BeginObject);
  // Stays at -1 if the "entries" key is never found, which differs from finding an empty array.
  int entries = -1;
  for (;;) {
    base::Result<Token> key = t.next();
    ASSERT_TRUE(key);
    if (key->kind == TokenKind::EndObject) break;
    if (key->text != "entries") {
      ASSERT_FALSE(t.skipValue());
      continue;
    }
    expect(TokenKind::BeginArray);
    // skipValue() steps over the commas itself. At the closing bracket it fails without making the
    // error stick, so the loop ends after 6 entries and the EndArray can still be read.
    entries = 0;
    while (!t.skipValue()) ++entries;
    expect(TokenKind::EndArray);
  }
  EXPECT_EQ(entries, 6);
  expect(TokenKind::EndObject);
  expect(TokenKind::End);
}

TEST(Tokenizer, SkipsStringsLongerThanItKeeps) {
  // 8 << 20 is 8388608 letters, far above both the 4096-byte buffer and the 1024-byte token limit
  // used below.
  constexpr size_t kLong = 8 << 20;
  {
    LongStringSource src(kLong);
    Tokenizer t(src, {.bufferSize = 4096, .maxToken = 1024});
    ASSERT_EQ(t.next()->kind, TokenKind::BeginArray);
    base::Status skipped = t.skipValue();
    ASSERT_FALSE(skipped) << skipped.message();
    EXPECT_EQ(t.next()->kind, TokenKind::EndArray);
    EXPECT_EQ(t.next()->kind, TokenKind::End);
    // The two brackets and two quotes are counted along with the letters, so every byte of the
    // source was consumed.
    EXPECT_EQ(t.offset(), kLong + 4);
  }
  {
    LongStringSource src(kLong);
    Tokenizer t(src, {.bufferSize = 4096, .maxToken = 1024});
    ASSERT_EQ(t.next()->kind, TokenKind::BeginArray);
    base::Result<Token> tok = t.next();
    ASSERT_FALSE(tok);
    EXPECT_THAT(tok.error().message(), HasSubstr("string longer than 1024 bytes"));
    // After a syntax error the rest of the string must not be read as new tokens.
    EXPECT_FALSE(t.next());  // errors stay
  }
}

TEST(Tokenizer, ReportsSourceFailuresAndMisplacedSkips) {
  base::Error broken = base::Error::New("connection reset");
  // The text stops right after the digit 2. More digits could have followed, so the source's error
  // is reported in place of that number.
  TextSource src(R"({"a": [1, 2)", 4, broken);
  Tokenizer t(src);
  std::vector<std::string> got = tokens(t);
  ASSERT_FALSE(got.empty());
  EXPECT_THAT(got.back(), HasSubstr("connection reset"));
  base::Result<Token> again = t.next();
  ASSERT_FALSE(again);
  // The tokenizer adds its own text with the offset, yet the original error must still be
  // recognisable in the result.
  EXPECT_TRUE(base::is(again.error(), broken));

  TextSource src2(R"({"a": []})");
  Tokenizer t2(src2);
  ASSERT_EQ(t2.next()->kind, TokenKind::BeginObject);
  // Fails without harming the tokenizer: the key is read normally on the next line.
  EXPECT_TRUE(t2.skipValue());  // a key comes first, not a value
  ASSERT_EQ(t2.next()->text, "a");
  ASSERT_EQ(t2.next()->kind, TokenKind::BeginArray);
  EXPECT_TRUE(t2.skipValue());  // nothing left in the array
  EXPECT_EQ(t2.next()->kind, TokenKind::EndArray);
  EXPECT_EQ(t2.next()->kind, TokenKind::EndObject);
  // Here a value would be allowed but none is left, which is a different path from the two
  // misplaced skips above.
  EXPECT_TRUE(t2.skipValue());  // at the end of input
}

}  // namespace
}  // namespace quillmar::json

namespace quillmar::json {
namespace {

// Strings are scanned in wide steps; a special byte anywhere in a long run must still be seen,
// with the same verdict and the same message whether the string is kept or skipped.
TEST(Tokenizer, LongStringsAreCheckedLikeShortOnes) {
  // 37 letters fill two blocks of sixteen and leave 5 over, so both the wide steps and the
  // byte-wise remainder are used.
  const std::string pad(37, 'a');
  const std::string docs[] = {
      "\"" + pad + "\"",
      "\"" + pad + "\\n" + pad + "\\u00e9\"",
      "\"" + pad + "\x01\"",
      "\"" + pad + "\\q" + pad + "\"",
      "\"" + pad + "\\u12g4\"",
      "\"" + pad,
      "[\"" + pad + "\",\"" + pad + "\xC3\xA9\"]",
      "\"" + pad + pad + "\x1f" + pad + "\"",
      "{\"" + pad + "\":\"" + pad + "\\\"" + pad + "\"}",
  };
  for (const std::string& doc : docs) {
    // A buffer of 5 bytes never fills a block, so only the byte-wise loop runs; the large buffer
    // holds each document whole and allows the wide steps.
    for (size_t bufferSize : {size_t{5}, size_t{64 * 1024}}) {
      SCOPED_TRACE(doc + " buffer " + std::to_string(bufferSize));
      TextSource kept(doc, 1000);
      Tokenizer t(kept, {.bufferSize = bufferSize});
      std::vector<std::string> got = tokens(t);
      bool keptOK = !got.back().starts_with("error");
      EXPECT_EQ(keptOK, valid(doc));

      TextSource skipped(doc, 1000);
      Tokenizer s(skipped, {.bufferSize = bufferSize});
      // Each document is a single top-level value or breaks off within one, so one skip covers the
      // same bytes as reading all its tokens.
      base::Status skip = s.skipValue();
      if (keptOK) {
        EXPECT_FALSE(skip) << skip.message();
        EXPECT_EQ(s.next()->kind, TokenKind::End);
      } else {
        // The messages include the offset, so this also checks that both ways stop at the same
        // byte.
        EXPECT_EQ("error: " + skip.message(), got.back());
      }
    }
  }
}

TEST(Tokenizer, MoreTellsWhetherAContainerGoesOn) {
  TextSource src(R"({"a": [1, {}], "b": []})");
  Tokenizer t(src, {.bufferSize = 1});
  ASSERT_EQ(t.next()->kind, TokenKind::BeginObject);
  // Asking does not consume the key, which the next line still reads.
  EXPECT_TRUE(t.more());
  ASSERT_EQ(t.next()->text, "a");
  ASSERT_EQ(t.next()->kind, TokenKind::BeginArray);
  int elements = 0;
  // more() sees the comma between the elements and leaves it for skipValue() to step over.
  while (t.more()) {
    ASSERT_FALSE(t.skipValue());
    ++elements;
  }
  EXPECT_EQ(elements, 2);
  ASSERT_EQ(t.next()->kind, TokenKind::EndArray);
  // The array has closed, so the question is now about the outer object, where a comma is pending.
  EXPECT_TRUE(t.more());
  ASSERT_EQ(t.next()->text, "b");
  ASSERT_EQ(t.next()->kind, TokenKind::BeginArray);
  // Covers an empty container, where the close comes directly after the opening bracket.
  EXPECT_FALSE(t.more());
  ASSERT_EQ(t.next()->kind, TokenKind::EndArray);
  EXPECT_FALSE(t.more());
  ASSERT_EQ(t.next()->kind, TokenKind::EndObject);
}

}  // namespace
}  // namespace quillmar::json
