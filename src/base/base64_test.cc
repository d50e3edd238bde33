/*
 * Checks the codec in both directions against literal text, then against its own output. The known
 * pairs pin the alphabet and the padding, and the round trip covers the byte values. The last two
 * tests fix what decoding skips and which offset it reports on bad input.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar::base::base64 {
namespace {

TEST(Base64Test, EncodesAndDecodesKnownVectors) {
  // RFC 4648 test vectors plus bytes that use '+' and '/'.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\x00", 3), "+/8A"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(encode(plain), encoded);
    auto decoded = decode(encoded);
    // Stops the test on failure, because dereferencing a Result that holds an Error is undefined.
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(*decoded, plain);
  }
}

TEST(Base64Test, DecodeRoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Modulo 3 these lengths leave 0, 1, 2, 0, 2, 0 and 1, so each padding form occurs with short
  // and with long data.
  for (size_t len : {0, 1, 2, 3, 254, 255, 256}) {
    const std::string data = all.substr(0, len);
    auto decoded = decode(encode(data));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, data);
  }
}

TEST(Base64Test, DecodeSkipsLineBreaks) {
  auto decoded = decode("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, "foobar");
}

TEST(Base64Test, DecodeRejectsMalformedInputWithItsOffset) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zm9", "base64: illegal data at input byte 3"},  // missing padding
      {"Zg", "base64: illegal data at input byte 2"},
      {"Zg=", "base64: illegal data at input byte 3"},
      {"Z===", "base64: illegal data at input byte 1"},      // padding too early
      {"Zg==Zg==", "base64: illegal data at input byte 4"},  // data after padding
      {"Zm=v", "base64: illegal data at input byte 3"},
      {"Zm 9v", "base64: illegal data at input byte 2"},
      {"Zm9v-_==", "base64: illegal data at input byte 4"},  // URL alphabet
      {"====", "base64: illegal data at input byte 0"},
      {"Zm9vYmFy\nZm9v-mFy", "base64: illegal data at input byte 13"},  // after a line break
  };
  // Offsets are zero-based in the raw text, line breaks included: in the last case the line feed
  // is byte 8, which puts '-' at 13 rather than 12. Missing padding is reported at the end of the
  // text, so "Zm9" gives 3.
  for (const auto& [text, message] : cases) {
    auto decoded = decode(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error().message(), message) << text;
  }
}

}  // namespace
}  // namespace quillmar::base::base64
