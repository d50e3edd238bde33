#include "base/strings.h"

#include <gtest/gtest.h>

namespace quillmar::base {
namespace {

// Only ASCII changes: bytes of other characters (here Cyrillic and a lone 0xC0) stay as they are.
TEST(Strings, CaseAndSpaceTouchOnlyASCII) {
  EXPECT_EQ(lowerASCII("Content-TYPE Привет \xC0"), "content-type Привет \xC0");
  EXPECT_EQ(upperASCII("post Привет"), "POST Привет");
  EXPECT_TRUE(equalFoldASCII("X-Quillmar-ID", "x-quillmar-id"));
  EXPECT_FALSE(equalFoldASCII("Привет", "ПРИВЕТ"));
  EXPECT_FALSE(equalFoldASCII("host", "hosts"));
  EXPECT_EQ(trimSpace(" \t\n\v\f\r a b \r\n"), "a b");
  EXPECT_EQ(trimSpace(" \t "), "");
  EXPECT_EQ(trimSpace("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // no-break space is not ASCII
}

}  // namespace
}  // namespace quillmar::base
