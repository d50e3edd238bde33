/*
 * Checks the terminal texts against exact strings, from sizes up to whole blocks. RequestLine
 * fixes the time zone and supplies the sample summary; RequestBlock derives from it, so its blocks
 * start with the same summary values and clock. The body cases pass their limit directly, while
 * the block tests use the configured one with very short bodies.
 */
#include "render/render.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/base64.h"

namespace quillmar::render {
namespace {

using apiclient::Request;

// 1280 / 1024 is exactly 1.25, a tie that goes to the even digit, 1.2. 1048575 is one byte short
// of the next unit and still reads 1024.0 КБ, because the unit is chosen before rounding. Negative
// numbers take the plain byte form.
TEST(SizeText, UnitsAndPrintfRounding) {
  struct Case {
    int64_t n;
    std::string want;
  } cases[] = {
      {0, "0 Б"},          {1023, "1023 Б"},
      {1024, "1.0 КБ"},    {1280, "1.2 КБ"},
      {1536, "1.5 КБ"},    {1048575, "1024.0 КБ"},
      {1048576, "1.0 МБ"}, {int64_t{5} << 30, "5120.0 МБ"},
      {-5, "-5 Б"},
  };
  for (const Case& c : cases) EXPECT_EQ(sizeText(c.n), c.want) << c.n;
}

// Summary lines with the clock time in UTC, so that the expected text is fixed.
class RequestLine : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // localtime_r need not reread TZ by itself, so the change is applied here.
    tzset();
  }
  static apiclient::Summary summary(std::string path) {
    apiclient::Summary s;
    s.ID = 42;
    s.ReceivedAt = base::Time::FromUnix(std::chrono::seconds(9 * 3600 + 5 * 60 + 7));
    s.Method = "POST";
    s.Path = std::move(path);
    s.ResponseStatus = 200;
    s.BodySize = 1536;
    s.RemoteIP = "10.0.0.1";
    return s;
  }
};

// Padding counts the text as shown: "/a", a line feed and "b" become 7 characters once the line
// feed is escaped, so 33 spaces follow. A path over 40 characters is kept whole and pushes the
// later columns to the right.
TEST_F(RequestLine, PadsByCharactersAfterSanitising) {
  struct Case {
    std::string path;
    std::string shown;  // the path column as printed, padding included
  } cases[] = {
      {"", std::string(40, ' ')},
      {"/hook", "/hook" + std::string(35, ' ')},
      {"/заказы", "/заказы" + std::string(33, ' ')},
      {"/a\nb", "/a\\x0ab" + std::string(33, ' ')},
      {"/" + std::string(45, 'x'), "/" + std::string(45, 'x')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(requestLine(summary(c.path)),
              "#42     09:05:07  POST    " + c.shown + " 200    1.5 КБ  10.0.0.1")
        << c.path;
  }
  apiclient::Summary bare = summary("/x");
  bare.ResponseStatus = 0;
  bare.RemoteIP = "";
  bare.ID = 12345678;
  bare.BodySize = 0;
  EXPECT_EQ(requestLine(bare),
            "#12345678 09:05:07  POST    /x" + std::string(38, ' ') + "   0       0 Б  ");
}

Request withBody(std::string body, bool truncated = false) {
  Request r;
  r.BodyBase64 = base::base64::encode(body);
  r.BodyTruncated = truncated;
  return r;
}

TEST(BodyPreview, CutsNotesAndBinaryBodies) {
  std::string text5000(5000, 'a');
  // 4095 ASCII bytes, then a two-byte character whose second byte is the 4097th byte.
  std::string split = std::string(4095, 'b') + "ж" + "tail";
  // When the cut moves back, the remainder grows: the split case holds 4095 + 2 + 4 = 4101 bytes,
  // and stopping at 4095 leaves 6. The short JSON case is 12 bytes once re-indented, of which 8
  // are shown. A binary body gets its one line without the truncation note, even with the flag
  // set.
  struct Case {
    std::string name;
    Request r;
    int64_t limit;
    std::string want;
  } cases[] = {
      {"empty", Request{}, 4096, ""},
      {"not base64",
       [] {
         Request r;
         r.BodyBase64 = "@@@";
         return r;
       }(),
       4096, ""},
      {"plain text cut", withBody(text5000), 4096,
       std::string(4096, 'a') + "\n… ещё 904 Б — целиком: quillmar export или кабинет"},
      {"cut before a split character", withBody(split), 4096,
       std::string(4095, 'b') + "\n… ещё 6 Б — целиком: quillmar export или кабинет"},
      {"limit zero", withBody("hello"), 0, "\n… ещё 5 Б — целиком: quillmar export или кабинет"},
      {"json re-indented", withBody(R"( {"a":[1,2.50],"b":{}} )"), 4096,
       "{\n  \"a\": [\n    1,\n    2.50\n  ],\n  \"b\": {}\n}"},
      {"limit applies to the re-indented text", withBody(R"({"a":1})"), 8,
       "{\n  \"a\":\n… ещё 4 Б — целиком: quillmar export или кабинет"},
      {"zero byte is binary", withBody(std::string("abcd\0efghi", 10), true), 4096,
       "[двоичное тело, 10 Б]"},
      {"invalid utf-8 is binary", withBody("\xff\xfe"), 4096, "[двоичное тело, 2 Б]"},
      {"truncated by the service", withBody("hi", true), 4096,
       "hi\n[тело обрезано лимитом тарифа]"},
      {"both notes", withBody("hello", true), 2,
       "he\n… ещё 3 Б — целиком: quillmar export или кабинет\n[тело обрезано лимитом тарифа]"},
      {"control characters escaped, lines kept", withBody("a\r\nb\x1b[31m"), 4096,
       "a\\x0d\nb\\x1b[31m"},
  };
  for (const Case& c : cases) EXPECT_EQ(bodyPreview(c.r, c.limit), c.want) << c.name;
}

class RequestBlock : public RequestLine {
 protected:
  static Request request(std::string body) {
    Request r = withBody(std::move(body));
    // Assigns the Summary part alone, so the body set by withBody stays. BodySize is therefore
    // 1536 whatever the body's real length.
    static_cast<apiclient::Summary&>(r) = summary("/orders");
    r.QueryRaw = "a=1";
    r.Headers = std::vector<apiclient::Pair>{{"X-A", "1"}, {"X-Multi", "line\nfeed"}, {"X-A", "2"}};
    return r;
  }
  static std::string line() {
    return "#42     09:05:07  POST    /orders?a=1" + std::string(29, ' ') +
           " 200    1.5 КБ  10.0.0.1\n";
  }
};

TEST_F(RequestBlock, SwitchesChooseTheParts) {
  const std::string headers = "    X-A: 1\n    X-Multi: line\\x0afeed\n    X-A: 2\n";
  // The trailing line feeds are dropped, the empty line inside is kept and indented, and the blank
  // line at the end comes from the block itself.
  Request r = request("one\n\nthree\n\n");
  EXPECT_EQ(requestBlock(false, false, r), line());
  EXPECT_EQ(requestBlock(false, true, r), line() + headers + "\n");
  EXPECT_EQ(requestBlock(true, false, r), line() + "    one\n    \n    three\n\n");
  EXPECT_EQ(requestBlock(true, true, r), line() + headers + "    one\n    \n    three\n\n");

  Request noBody = request("");
  EXPECT_EQ(requestBlock(true, false, noBody), line() + "\n");
  Request broken = request("");
  broken.BodyBase64 = "not base64!";
  EXPECT_EQ(requestBlock(true, false, broken), line() + "\n");
  // The length is given because a plain literal would end at the first zero byte and leave the
  // body empty.
  Request binaryBody = request(std::string("\0\0", 2));
  EXPECT_EQ(requestBlock(true, false, binaryBody), line() + "    [двоичное тело, 2 Б]\n\n");
}

}  // namespace
}  // namespace quillmar::render
