/*
 * Checks a release step by step and returns its executable, in memory, only when each step has
 * passed. fetch rules out unknown platforms and a missing key before it uses the network, then
 * downloads the checksum list and, unless signatures are optional and there is no key, its
 * signature. VerifySums has to accept the list before checksum and listedVersion read from it, and
 * the executable is downloaded and hashed last. Both list readers go through firstPick, and Newer
 * and listedVersion share validStamp, so they agree on what a release stamp is.
 */
#include "selfupdate/release.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "apiclient/paths.h"
#include "base/base64.h"
#include "base/strings.h"
#include "settings/settings.h"

namespace quillmar::selfupdate {

// Some failures are returned with detail added through Errorf, such as ErrNoBuild followed by the
// platform, so compare with base::is and not by message.
const base::Error ErrNoBuild = base::Error::New("selfupdate: no build for this platform");
const base::Error ErrNoSigningKey =
    base::Error::New("selfupdate: release build without signing key");
const base::Error ErrSignatureMissing = base::Error::New("selfupdate: signature missing");
const base::Error ErrSignatureInvalid = base::Error::New("selfupdate: signature invalid");
const base::Error ErrChecksumMismatch = base::Error::New("selfupdate: checksum mismatch");
const base::Error ErrVersionMismatch = base::Error::New("selfupdate: release version mismatch");

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kSignatureBytes = 64;

constexpr std::array kPlatforms{"linux/amd64", "linux/arm64", "darwin/amd64", "darwin/arm64",
                                "windows/amd64"};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

using Fields = std::vector<std::string_view>;

// The fields of one line, split at runs of white space.
Fields fields(std::string_view line) {
  Fields out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    // A line that ends in white space, such as the CR of a CRLF ending, gets here with i equal to
    // start; the test keeps an empty last field out.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The first value `pick` finds in the fields of a line of the checksum list `list`.
std::optional<std::string> firstPick(
    std::string_view list, const std::function<std::optional<std::string>(const Fields&)>& pick) {
  while (!list.empty()) {
    size_t lf = list.find('\n');
    std::string_view line = list.substr(0, lf);
    // A last line without LF must empty the list here: npos + 1 wraps to 0, so the plain substr
    // would return the same line for ever.
    list = lf == std::string_view::npos ? std::string_view() : list.substr(lf + 1);
    if (std::optional<std::string> found = pick(fields(line))) return found;
  }
  return std::nullopt;
}

// Two decimal digits at `at` of `s`, or -1.
int twoDigits(std::string_view s, size_t at) {
  // Reads two characters without a bounds check; validStamp calls this only once the length is
  // known to be 15.
  char a = s[at], b = s[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
  return (a - '0') * 10 + (b - '0');
}

int daysIn(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month indexes the table, so it must be 1 to 12, which validStamp has tested by then.
  // February has 29 days in 2028 and 2400, but 28 in 2100.
  return month == 2 && leap ? 29 : days[month - 1];
}

// "YYYY.MM.DD.hhmm" naming a real calendar day and clock time.
bool validStamp(std::string_view v) {
  if (v.size() != 15 || v[4] != '.' || v[7] != '.' || v[10] != '.') return false;
  int century = twoDigits(v, 0), yy = twoDigits(v, 2);
  int month = twoDigits(v, 5), day = twoDigits(v, 8);
  int hour = twoDigits(v, 11), minute = twoDigits(v, 13);
  // A -1 from twoDigits falls below each lower bound, so non-digits are refused together with
  // numbers out of range. "2026.02.30.1200" passes here and fails on the last line, since 30 is
  // more than 28.
  if (century < 0 || yy < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59) {
    return false;
  }
  return day <= daysIn(century * 100 + yy, month);
}

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MDCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Wraps ErrSignatureInvalid, so base::is still matches it while the message points at the build's
// key instead of the downloaded signature.
const base::Error& badKey() {
  static const base::Error err = base::Errorf("{}: bad embedded public key", ErrSignatureInvalid);
  return err;
}

}  // namespace

bool RequireSignature(std::string_view mode) {
  // An unknown or misspelt mode such as "opt" leaves signatures required.
  return base::lowerASCII(base::trimSpace(mode)) != "optional";
}

bool MissingSigningKey(std::string_view mode, std::string_view key) {
  return RequireSignature(mode) && base::trimSpace(key).empty();
}

bool Newer(std::string_view current, std::string_view latest) {
  // Comparing as text is enough because valid stamps have one length, zero-padded digits and the
  // largest unit first: "2026.11.01.0900" beats "2026.10.26.1157" at the second digit of the
  // month. Equal stamps are not newer.
  return validStamp(current) && validStamp(latest) && latest > current;
}

std::string AssetName(std::string_view os, std::string_view arch) {
  std::string name = "quillmar-" + std::string(os) + "-" + std::string(arch);
  if (os == "windows") name += ".exe";
  return name;
}

std::optional<std::string> checksum(std::string_view list, std::string_view name) {
  return firstPick(list, [name](const Fields& f) -> std::optional<std::string> {
    // A file name with a space in it makes more than two fields and so can never match.
    if (f.size() != 2) return std::nullopt;
    std::string_view file = f[1];
    if (file.starts_with('*')) file.remove_prefix(1);
    if (file != name) return std::nullopt;
    return std::string(f[0]);
  });
}

std::optional<std::string> listedVersion(std::string_view list) {
  return firstPick(list, [](const Fields& f) -> std::optional<std::string> {
    // A stamp that is no real date does not end the search: "# version 2026.13.01.0000" is passed
    // over and later lines are still tried.
    if (f.size() != 3 || f[0] != "#" || f[1] != "version" || !validStamp(f[2])) return std::nullopt;
    return std::string(f[2]);
  });
}

base::Status VerifySums(std::string_view list, std::string_view signature, std::string_view key) {
  auto raw = base::base64::decode(base::trimSpace(key));
  // The key is judged before the signature, so an unusable key is reported as such even when the
  // signature has the wrong length too.
  if (!raw || raw->size() != kKeyBytes) return badKey();
  std::unique_ptr<EVP_PKEY, PKeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw->data()), raw->size()));
  if (!pkey) return badKey();
  if (signature.size() != kSignatureBytes) return ErrSignatureInvalid;
  std::unique_ptr<EVP_MD_CTX, MDCtxFree> md(EVP_MD_CTX_new());
  // Pure Ed25519 takes no digest: the whole list is the signed message.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return ErrSignatureInvalid;
  }
  int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(list.data()),
                            list.size());
  // EVP_DigestVerify returns 1 only for a valid signature; 0 and negative values are both
  // failures, so a plain truth test would accept errors.
  return ok == 1 ? base::Status() : ErrSignatureInvalid;
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The empty string returned on failure cannot pass for a match in fetch, because fields() never
  // yields an empty checksum.
  if (EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

base::Result<std::string> Fetch(const base::Context& ctx, const apiclient::Client& client,
                                std::string_view os, std::string_view arch,
                                std::string_view version, const Progress& progress) {
  return fetch(ctx, client, os, arch, version, signingKey, RequireSignature(), progress);
}

base::Result<std::string> fetch(const base::Context& ctx, const apiclient::Client& client,
                                std::string_view os, std::string_view arch,
                                std::string_view version, std::string_view key, bool require,
                                const Progress& progress) {
  std::string platform = std::string(os) + "/" + std::string(arch);
  // The match is exact and case-sensitive, so only the listed pairs ever become part of an asset
  // name and its download path.
  if (std::find(kPlatforms.begin(), kPlatforms.end(), platform) == kPlatforms.end()) {
    return base::fail(base::Errorf("{}: {}", ErrNoBuild, platform));
  }
  // Without this test a blank key would surface only in VerifySums, after two downloads and as a
  // bad key.
  if (require && base::trimSpace(key).empty()) return base::fail(ErrNoSigningKey);
  std::string asset = AssetName(os, arch);
  const settings::Values& s = settings::get();

  auto sums = client.Download(ctx, apiclient::paths::Sums, s.MaxSumsBytes);
  if (!sums) return base::fail(sums.error());
  // A key is checked whenever the build has one, even where signatures are optional.
  if (require || !base::trimSpace(key).empty()) {
    auto sig = client.Download(ctx, apiclient::paths::SumsSignature, s.MaxSignatureBytes);
    if (!sig) {
      // Only a file the service does not have counts as a missing signature; other download
      // failures keep their own error.
      if (base::is(sig.error(), apiclient::ErrNotFound)) return base::fail(ErrSignatureMissing);
      return base::fail(sig.error());
    }
    if (base::Status err = VerifySums(*sums, *sig, key)) return base::fail(err);
  }
  std::optional<std::string> want = checksum(*sums, asset);
  if (!want) return base::fail(base::Errorf("{}: {}", ErrNoBuild, asset));
  // The executable is this release only if the signed list says so: an old signed build offered
  // under a newer version number would otherwise pass every check above.
  std::optional<std::string> listed = listedVersion(*sums);
  // An empty optional is unequal to any version, so a list without a version line fails here as
  // well.
  if (listed != version) {
    return base::fail(base::Errorf("{}: the service announced {}, the checksum list names {}",
                                   ErrVersionMismatch, version, listed.value_or("no version")));
  }

  auto exe = client.Download(ctx, std::string(apiclient::paths::ReleaseFiles) + asset,
                             s.MaxBinaryBytes, progress);
  if (!exe) return base::fail(exe.error());
  // A list may give its digits in upper case, while sha256Hex writes lower case.
  if (sha256Hex(*exe) != base::lowerASCII(*want)) return base::fail(ErrChecksumMismatch);
  return exe;
}

}  // namespace quillmar::selfupdate
