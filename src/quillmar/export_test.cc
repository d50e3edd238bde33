// The export's counting copy and its small helpers, in process: what the black-box tests
// cannot reach byte by byte (split reads, every HAR shape, the plural rule at its edges).
#include "quillmar/export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "quillmar/commands.h"

namespace quillmar::app {
namespace {

// Hands out a text at most `chunk` bytes per read.
class TextSource : public json::ByteSource {
 public:
  // A `chunk` of 0 would make each read return 0, the same answer as at the end of the text, so
  // callers pass at least 1.
  TextSource(std::string text, size_t chunk) : text_(std::move(text)), chunk_(chunk) {}
  base::Result<size_t> read(char* buf, size_t size) override {
    // `pos_` never passes the end, so the subtraction cannot wrap. Once the text is used up the
    // minimum is 0, and that zero-length read is how the end is reported.
    size_t n = std::min({size, chunk_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Gathers the written pieces in order and never fails, so an error seen by a test comes from the
// copying itself.
class StringSink : public ExportSink {
 public:
  base::Status write(std::string_view data) override {
    text += data;
    return {};
  }
  std::string text;
};

TEST(RequestsCount, RussianPluralRule) {
  // The last two digits decide first: 11 to 14 take "запросов". Otherwise a last digit of 1 takes
  // "запрос", 2 to 4 take "запроса", and the rest "запросов". Hence 101 and 111 differ although
  // both end in 1.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0 запросов"},   {1, "1 запрос"},       {2, "2 запроса"},      {4, "4 запроса"},
      {5, "5 запросов"},   {11, "11 запросов"},   {12, "12 запросов"},   {14, "14 запросов"},
      {20, "20 запросов"}, {21, "21 запрос"},     {22, "22 запроса"},    {25, "25 запросов"},
      {101, "101 запрос"}, {111, "111 запросов"}, {112, "112 запросов"}, {1002, "1002 запроса"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(requestsCount(n), want) << n;
}

TEST(CountHAREntries, CountsEveryEntriesMemberOfTheLog) {
  struct Case {
    std::string doc;
    int64_t count;
    std::string err;  // empty: success
  };
  // Members named "entries" count only directly inside a top-level "log", and repeated members add
  // up: the third document gives 1 + 2 + 1 = 4. On an error the count keeps the elements completed
  // so far, so the input cut off at offset 29 still reports 2.
  const std::vector<Case> cases = {
      {R"({"log":{"version":"1.2","entries":[]}})", 0, ""},
      {R"( {"x":[{"entries":[1]}],"log":{"creator":{"entries":[1,2]},"entries":[{"a":"]}"},[],3,"s",null]}} )",
       5, ""},
      {R"({"log":{"entries":[{}]},"log":{"entries":[{},{}],"entries":[{}]}})", 4, ""},
      {R"({"entries":[{},{}]})", 0, ""},
      {R"({"log":{"entries":[{},{}]}}{"trailing":"not examined")", 2, ""},
      {R"([{"log":{}}])", 0, "unexpected HAR token [, want {"},
      {R"({"log":"text"})", 0, "unexpected HAR token text, want {"},
      {R"({"log":{"entries":{}}})", 0, "unexpected HAR token {, want ["},
      {R"({"log":{"entries":12}})", 0, "unexpected HAR token 12, want ["},
      {R"({"log":{"entries":null}})", 0, "unexpected HAR token <nil>, want ["},
      {R"({"log":{"entries":true}})", 0, "unexpected HAR token true, want ["},
      {"", 0, "json: unexpected end of input"},
      {R"({"log":{"entries":[{},{},{"a")", 2, "json: unexpected end of input at offset 29"},
      {R"({"log":{"entries":[{},{]}})", 1, "json: expected object key at offset 23"},
  };
  for (const Case& c : cases) {
    // One byte at a time splits each token, 7 cuts at irregular places, and the last size delivers
    // the text in one read. The added 1 keeps that size above zero for the empty document.
    for (size_t chunk : {size_t{1}, size_t{7}, c.doc.size() + 1}) {
      SCOPED_TRACE(c.doc + " in pieces of " + std::to_string(chunk));
      TextSource in(c.doc, chunk);
      int64_t count = 0;
      base::Status s = countHAREntries(in, count);
      EXPECT_EQ(count, c.count);
      // A Status tests true when it carries an error, so success maps to the empty string.
      EXPECT_EQ(s ? s.message() : std::string(), c.err);
    }
  }
}

TEST(CopyExport, JSONLinesCountsLinesAndWantsTheLastLineComplete) {
  struct Case {
    std::string body;
    int64_t lines;
    bool midLine;
  };
  const std::vector<Case> cases = {
      {"", 0, false},
      {"{}\n", 1, false},
      {"{}\n{}\n{}\n", 3, false},
      {"{}\n{}", 1, true},
      {"{}", 0, true},
      {std::string("{}\n\0", 4), 1, true},  // a NUL byte is a byte like any other
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    TextSource in(c.body, 2);
    StringSink out;
    ExportTally tally;
    int chunks = 0;
    base::Status s = copyExport(in, out, "jsonl", tally, [&] { ++chunks; });
    // An incomplete last line is reported only after all the bytes have been written and tallied.
    EXPECT_EQ(out.text, c.body);
    EXPECT_EQ(tally.requests, c.lines);
    EXPECT_EQ(tally.bytes, static_cast<int64_t>(c.body.size()));
    // The callback runs once per non-empty read. With reads of two bytes that is the size halved
    // and rounded up: 9 bytes give 5 calls, an empty body none.
    EXPECT_EQ(chunks, static_cast<int>((c.body.size() + 1) / 2));
    EXPECT_EQ(base::is(s, errEndedMidLine), c.midLine);
  }
}

TEST(CopyExport, HARWritesEveryByteItReads) {
  const std::string doc = R"({"log":{"entries":[{"a":1},{"b":[2]}]}})"
                          "\n  trailing";
  TextSource in(doc, 5);
  StringSink out;
  ExportTally tally;
  // Counting is over when the outer object closes, but the copy must go on to the end of the
  // input. The empty callback has to be accepted as well.
  EXPECT_FALSE(copyExport(in, out, "har", tally, {}));
  EXPECT_EQ(out.text, doc);
  EXPECT_EQ(tally.requests, 2);
  EXPECT_EQ(tally.bytes, static_cast<int64_t>(doc.size()));
}

TEST(ExportFile, FinishWithoutAFileIsAnError) {
  exportFile f;
  f.out = "x";
  // Even a successful copy status must not turn into success when no file was ever opened.
  EXPECT_TRUE(f.finish({}));
}

}  // namespace
}  // namespace quillmar::app
