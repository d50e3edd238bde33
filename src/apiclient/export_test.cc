/*
 * Checks the exact query text and the header reading with tables of inputs and expected results,
 * without opening a connection.
 */
#include "apiclient/export.h"

#include <gtest/gtest.h>

namespace quillmar::apiclient {
namespace {

// Dereferences the parse result directly, so the text has to be valid RFC 3339.
base::Time at(std::string_view text) { return *base::parseRFC3339(text); }

TEST(ExportParams, AlphabeticalFormEncodedTimesInTheirOwnZone) {
  struct Case {
    ExportQuery q;
    std::string want;
  };
  // The "+" of an offset has to come out as %2B, since a bare "+" stands for a space in form
  // encoding; a Limit of -3 drops the parameter just as 0 does.
  const std::vector<Case> cases = {
      {{}, "format=jsonl"},
      {{"har", std::nullopt, std::nullopt, 0}, "format=har"},
      {{"jsonl", at("2026-09-01T10:00:00+03:00"), at("2026-09-08T00:00:00.000000001Z"), 50},
       "format=jsonl&from=2026-09-01T10%3A00%3A00%2B03%3A00&limit=50&to=2026-09-08T00%3A00%3A00."
       "000000001Z"},
      {{"har", at("2026-09-01T00:00:00.5-02:30"), std::nullopt, 0},
       "format=har&from=2026-09-01T00%3A00%3A00.5-02%3A30"},
      {{"jsonl", std::nullopt, at("2026-09-08T00:00:00Z"), -3},
       "format=jsonl&to=2026-09-08T00%3A00%3A00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(exportParams(c.q), c.want);
}

TEST(ExportCap, ReadsTheHeaderLeniently) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"10000", 10000}, {" 250\t", 250}, {"", 0}, {"many", 0}, {"12abc", 0}, {"1.5", 0}, {"-4", -4},
  };
  for (const auto& [header, want] : cases) EXPECT_EQ(exportCap(header), want) << header;
}

}  // namespace
}  // namespace quillmar::apiclient
