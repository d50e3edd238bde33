#include "cli/columns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar::cli {
namespace {

TEST(ColumnWriterTest, AlignsColumnsByCharactersNotBytes) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, ""},
      {{"a\tb\n"}, "a  b\n"},
      {{"ТОКЕН\tНАЗВАНИЕ\tСОЗДАН\tАДРЕС ПРИЁМА\n",
        "ab12cd34\t—\t2026-09-01\thttps://x.test/t/ab12cd34\n",
        "zz\tМой адрес\t2026-10-02\thttps://x.test/t/zz\n"},
       "ТОКЕН     НАЗВАНИЕ   СОЗДАН      АДРЕС ПРИЁМА\n"
       "ab12cd34  —          2026-09-01  https://x.test/t/ab12cd34\n"
       "zz        Мой адрес  2026-10-02  https://x.test/t/zz\n"},
      // pieces split anywhere; the last cell is never padded, an empty cell still counts
      {{"lo", "ng\tx\n", "\ty", "\n"}, "long  x\n      y\n"},
      // lines with fewer cells; an unfinished last line is kept
      {{"a\tb\tc\n", "only\n", "dd\te"}, "a   b  c\nonly\ndd  e\n"},
  };
  for (const auto& [pieces, want] : cases) {
    ColumnWriter w;
    for (const auto& p : pieces) w.write(p);
    EXPECT_EQ(w.str(), want) << testing::PrintToString(pieces);
  }
}

}  // namespace
}  // namespace quillmar::cli
