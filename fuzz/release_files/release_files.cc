// Feeds the readers of the release files what a service could serve, as five fields separated by
// NUL bytes: checksum list, asset name, latest.json, the running version, signature of the list.
//   - The checksum and the release version read from the list are those a plain reader of the
//     sha256sum format finds (fields split at white space, the calendar checked by timegm).
//   - Newer agrees with that reading of both stamps and is a strict order.
//   - latest.json and the update-check state that decode write back to the same values.
//   - A signature verifies only for the one list signed with the test key, and only as signed.
#include <time.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/records.h"
#include "json/json.h"
#include "selfupdate/release.h"
#include "selfupdate/state.h"
#include "support/fuzzing.h"

namespace {

using namespace quillmar;
using fuzzing::check;

// The test key and the one list it signed (fuzz/release_files/corpus/signed holds both).
constexpr std::string_view kPublicKey = "8kRc5JChrd5hrXQbmby9UTpbhm1/PUvGL/AhxwPpwTs=";
constexpr std::string_view kSignedList =
    "# version 2026.10.26.1157\n"
    "3b1f0c8e6a4d2f9b7c5e1a0d8f6b4c2e9a7d5f3b1c0e8a6d4f2b9c7e5a3d1f0b  quillmar-linux-amd64\n"
    "0a2b4c6d8e0f1a3b5c7d9e1f3a5b7c9d1e3f5a7b9c1d3e5f7a9b1c3d5e7f9a1b  quillmar-linux-arm64\n";

std::vector<std::vector<std::string>> lineFields(const std::string& list) {
  std::vector<std::vector<std::string>> out;
  std::istringstream lines(list);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> f;
    for (std::string w; words >> w;) f.push_back(w);
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<std::string> referenceChecksum(const std::string& list, const std::string& name) {
  for (const auto& f : lineFields(list)) {
    // A leading "*" marks binary mode and is no part of the name.
    if (f.size() == 2 && (f[1] == "*" + name || (f[1] == name && !name.starts_with('*'))))
      return f[0];
  }
  return std::nullopt;
}

// "YYYY.MM.DD.hhmm" that timegm takes without moving any field: a real day and time.
bool referenceStamp(std::string_view v) {
  if (v.size() != 15) return false;
  int n[12], k = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i == 4 || i == 7 || i == 10) {
      if (v[i] != '.') return false;
    } else if (v[i] < '0' || v[i] > '9') {
      return false;
    } else {
      n[k++] = v[i] - '0';
    }
  }
  std::tm tm{};
  tm.tm_year = n[0] * 1000 + n[1] * 100 + n[2] * 10 + n[3] - 1900;
  tm.tm_mon = n[4] * 10 + n[5] - 1;
  tm.tm_mday = n[6] * 10 + n[7];
  tm.tm_hour = n[8] * 10 + n[9];
  tm.tm_min = n[10] * 10 + n[11];
  std::tm asked = tm;
  timegm(&tm);
  return tm.tm_year == asked.tm_year && tm.tm_mon == asked.tm_mon && tm.tm_mday == asked.tm_mday &&
         tm.tm_hour == asked.tm_hour && tm.tm_min == asked.tm_min;
}

std::optional<std::string> referenceVersion(const std::string& list) {
  for (const auto& f : lineFields(list)) {
    if (f.size() == 3 && f[0] == "#" && f[1] == "version" && referenceStamp(f[2])) return f[2];
  }
  return std::nullopt;
}

// A record that decodes writes text that decodes to the same record.
template <class T, class Same>
void checkRecord(std::string_view text, Same same) {
  T first;
  if (json::decode(text, first)) return;
  T again;
  check(!json::decode(json::encode(first), again) && same(first, again),
        "a decoded release record writes back to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> f = fuzzing::fields(fuzzing::text(data, size), 5, '\0');
  const std::string &list = f[0], &asset = f[1], &manifest = f[2], &current = f[3],
                    &signature = f[4];

  check(selfupdate::checksum(list, asset) == referenceChecksum(list, asset),
        "the checksum is the one a sha256sum reader finds");
  check(selfupdate::listedVersion(list) == referenceVersion(list),
        "the listed release is the first real stamp on a version line");

  apiclient::Release release;
  if (!json::decode(manifest, release)) {
    const std::string& latest = release.Version;
    bool newer = selfupdate::Newer(current, latest);
    check(newer == (referenceStamp(current) && referenceStamp(latest) && latest > current),
          "a release is newer exactly when both are real stamps and it is later");
    check(!(newer && selfupdate::Newer(latest, current)), "newer is a strict order");
  }
  checkRecord<apiclient::Release>(manifest, [](const auto& a, const auto& b) {
    return a.Version == b.Version && a.Commit == b.Commit && a.ReleasedAt == b.ReleasedAt;
  });
  checkRecord<selfupdate::State>(manifest, [](const auto& a, const auto& b) {
    return a.CheckedAt.identical(b.CheckedAt) && a.Latest == b.Latest;
  });

  if (signature.size() == 64 && !selfupdate::VerifySums(list, signature, kPublicKey)) {
    check(list == kSignedList, "only the signed list verifies");
  }
  return 0;
}
