/*
 * Exercises the release checks from the small helpers up to whole downloads. The first tests run
 * tables of inputs through the stamp, checksum-list, key and hash functions, and hold VerifySums
 * to published Ed25519 vectors. The secret key of the first vector then lets sign() produce valid
 * signatures for made-up lists, which FetchTest serves from a test server. The fetch tests compare
 * the requests made as well as the result, so a step that moves or disappears is noticed even if
 * the outcome stays the same.
 */
#include "selfupdate/release.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>

#include "base/base64.h"
#include "net/testserver.h"

namespace quillmar::selfupdate {
namespace {

// Turns each pair of hexadecimal digits into one byte, so "af82" gives two bytes; a lone last
// digit is dropped.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// The vectors hold their keys in hexadecimal, while VerifySums takes base64.
std::string keyText(std::string_view publicHex) { return base::base64::encode(unhex(publicHex)); }

TEST(RequireSignature, OnlyOptionalTurnsItOff) {
  // The near misses "opt" and "optional-ish" would catch a comparison loosened to a prefix match.
  const std::map<std::string, bool> cases = {
      {"required", true},  {"", true},    {"optional", false}, {" Optional\n", false},
      {"OPTIONAL", false}, {"opt", true}, {"no", true},        {"optional-ish", true},
  };
  for (const auto& [mode, required] : cases) {
    EXPECT_EQ(RequireSignature(mode), required) << mode;
  }
  // A key of white space counts as missing. "a2V5" is enough for the second call because only
  // emptiness is tested here, not whether the key can be used.
  EXPECT_TRUE(MissingSigningKey("required", " \n"));
  EXPECT_FALSE(MissingSigningKey("required", "a2V5"));
  EXPECT_FALSE(MissingSigningKey("optional", ""));
}

TEST(Newer, OnlyRealStampsThatSortLater) {
  struct Case {
    std::string current, latest;
    bool newer;
  };
  // A malformed stamp on either side gives false, hence "dev" and the short "2026.10.26" as the
  // current version. "2026.11.1.09000" has the right 15 characters but its third dot stands at
  // index 9 instead of 10, so a length check alone would let it through.
  const std::vector<Case> cases = {
      {"2026.10.26.1157", "2026.11.01.0900", true},
      {"2026.10.26.1157", "2026.10.26.1158", true},
      {"2026.10.26.1157", "2026.10.26.1157", false},  // equal
      {"2026.10.26.1157", "2026.10.25.2359", false},  // older
      {"dev", "2026.11.01.0900", false},
      {"2026.10.26.1157", "2026.13.01.0000", false},  // no 13th month
      {"2026.10.26.1157", "2026.02.30.1200", false},  // no 30 February
      {"2026.10.26.1157", "2026.12.01.2400", false},  // 24:00 is not a clock time
      {"2026.10.26.1157", "2026.12.01.1260", false},
      {"2026.10.26.1157", "2028.02.29.0000", true},  // leap day
      {"2026.10.26.1157", "2027.02.29.0000", false},
      {"2026.10.26.1157", "2100.02.29.0000", false},  // centuries are not leap years...
      {"2026.10.26.1157", "2400.02.29.0000", true},   // ...unless divisible by 400
      {"2026.10.26.1157", "2026.11.1.09000", false},
      {"2026.10.26.1157", "2026.11.01.090", false},    // 14 characters
      {"2026.10.26.1157", "2026.11.01.09000", false},  // 16 characters
      {"2026.10.26", "2026.11.01.0900", false},
      {"2026.10.26.1157", "2026-11-01-0900", false},
      {"2026.10.26.1157", "2026.1a.01.0900", false},
      {"2026.10.26.1157", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Newer(c.current, c.latest), c.newer) << c.current << " -> " << c.latest;
  }
}

TEST(Checksum, ReadsTheSha256sumFormat) {
  // The order of the lines matters. For "quillmar-linux-amd64" the search must pass the line with
  // three fields and the one in other letter case, then stop at "cccc" before it reaches "dddd".
  const std::string list =
      "# version 2026.10.26.1157\n"  // the release's own line is never a match
      "aaaa  quillmar-linux-arm64\n"
      "1111 2222 quillmar-linux-amd64\n"   // three fields: never a match
      "bbbb\t \tQuillmar-Linux-Amd64\r\n"  // the name differs in case
      "cccc *quillmar-linux-amd64\r\n"     // binary marker and CR
      "dddd  quillmar-linux-amd64\n"       // a later match loses
      "eeee  **quillmar-darwin-arm64\n";   // only one marker is removed
  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  // Only one of the two markers before the darwin name is removed, so the name with a star finds
  // "eeee" and the plain name finds nothing. The last two rows make sure that no part of the
  // version line is taken for a file name.
  const std::vector<Case> cases = {
      {"quillmar-linux-amd64", "cccc"},   {"quillmar-linux-arm64", "aaaa"},
      {"Quillmar-Linux-Amd64", "bbbb"},   {"quillmar-darwin-arm64", std::nullopt},
      {"*quillmar-darwin-arm64", "eeee"}, {"quillmar-windows-amd64.exe", std::nullopt},
      {"version", std::nullopt},          {"2026.10.26.1157", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(checksum(list, c.name), c.want) << c.name;
  EXPECT_EQ(checksum("", "quillmar-linux-amd64"), std::nullopt);
  EXPECT_EQ(AssetName("windows", "amd64"), "quillmar-windows-amd64.exe");
  EXPECT_EQ(AssetName("linux", "arm64"), "quillmar-linux-arm64");
}

TEST(ListedVersion, TheFirstVersionLineWithARealStamp) {
  const std::string sums = "aaaa  quillmar-linux-amd64\n";
  struct Case {
    std::string list;
    std::optional<std::string> want;
  };
  // The line may stand anywhere in the list, with tabs, repeated spaces or a CR around its fields.
  // In the fourth row month 13 disqualifies the first line and the second one wins. "#version"
  // joins two fields into one, and "extra" adds a fourth, so neither line has the three that are
  // needed.
  const std::vector<Case> cases = {
      {"# version 2026.10.26.1157\n" + sums, "2026.10.26.1157"},
      {sums + "#  version\t2026.10.26.1157\r\n", "2026.10.26.1157"},
      {"# version 2026.10.26.1157\n# version 2026.11.01.0900\n", "2026.10.26.1157"},
      {"# version 2026.13.01.0000\n# version 2026.11.01.0900\n", "2026.11.01.0900"},
      {sums, std::nullopt},
      {"", std::nullopt},
      {"#version 2026.10.26.1157\n", std::nullopt},
      {"# Version 2026.10.26.1157\n", std::nullopt},
      {"# version 2026.10.26.1157 extra\n", std::nullopt},
      {"2026.10.26.1157  version\n", std::nullopt},
      {"# version dev\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(listedVersion(c.list), c.want) << c.list;
}

// RFC 8032, section 7.1: tests 1 to 3.
struct Vector {
  // All three are hexadecimal text and go through unhex or keyText before use.
  std::string publicKey, message, signature;
};
// Other tests depend on the positions: the first entry's public key belongs to the secret key in
// sign(), and the second has a message that is not empty, which RefusesEverythingElse needs. The
// adjacent literals of each signature join into 128 digits, or 64 bytes.
const std::vector<Vector> kVectors = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46"
     "bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8"
     "c387b2eaeb4302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "65"
     "94a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(VerifySums, AcceptsTheRFCVectors) {
  for (const Vector& v : kVectors) {
    // A Status is true when it holds an error, so EXPECT_FALSE means that the signature was
    // accepted.
    EXPECT_FALSE(VerifySums(unhex(v.message), unhex(v.signature), keyText(v.publicKey)))
        << v.message;
    // The key text is trimmed first.
    EXPECT_FALSE(
        VerifySums(unhex(v.message), unhex(v.signature), " " + keyText(v.publicKey) + "\n"));
  }
}

TEST(VerifySums, RefusesEverythingElse) {
  // The first vector would not do, since its message is empty and has no byte to flip.
  const Vector& v = kVectors[1];
  std::string message = unhex(v.message), sig = unhex(v.signature), key = keyText(v.publicKey);
  std::string flippedSig = sig;
  // Flipping a bit keeps the signature at 64 bytes, so the refusal has to come from the
  // verification itself and not from the length check.
  flippedSig[10] ^= 0x04;
  std::string flippedMessage = message;
  flippedMessage[0] ^= 0x01;
  struct Case {
    std::string name, message, signature, key;
  };
  // The 63-byte and 65-byte rows sit on either side of the required length, so a check for only a
  // minimum or only a maximum would fail one of them.
  const std::vector<Case> cases = {
      {"wrong key", message, sig, keyText(kVectors[0].publicKey)},
      {"flipped signature bit", message, flippedSig, key},
      {"flipped message bit", flippedMessage, sig, key},
      {"63 bytes", message, sig.substr(0, 63), key},
      {"65 bytes", message, sig + "x", key},
      {"empty signature", message, "", key},
  };
  for (const Case& c : cases) {
    base::Status err = VerifySums(c.message, c.signature, c.key);
    // base::is would also accept the wrapped error for a bad key; same() insists on
    // ErrSignatureInvalid itself.
    EXPECT_TRUE(err.same(ErrSignatureInvalid)) << c.name << ": " << err.message();
  }
}

TEST(VerifySums, AnUnusableEmbeddedKeyIsNamed) {
  const Vector& v = kVectors[0];
  // The second and third keys decode to 31 and 33 bytes, one off the required 32 each way. The
  // last is refused for its missing "=", which leaves 43 characters where 32 bytes need 44.
  const std::vector<std::string> keys = {
      "not base64!", base::base64::encode(unhex(v.publicKey).substr(0, 31)),
      base::base64::encode(unhex(v.publicKey) + "x"),
      "1nqYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo",  // padding missing
  };
  for (const std::string& key : keys) {
    // Message and signature are a genuine pair, so the key alone causes the error.
    base::Status err = VerifySums(unhex(v.message), unhex(v.signature), key);
    EXPECT_EQ(err.message(), "selfupdate: signature invalid: bad embedded public key") << key;
    EXPECT_TRUE(base::is(err, ErrSignatureInvalid)) << key;
  }
}

TEST(Sha256Hex, LowerCaseDigits) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Empty input has a digest of its own, unlike the empty string that sha256Hex returns when
  // hashing fails.
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Signs with the secret key of the first RFC vector.
std::string sign(std::string_view message) {
  // This seed belongs to kVectors[0].publicKey, which is why FetchTest's key accepts what is
  // signed here.
  std::string seed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  // Goes in as the size of the buffer and comes back as the length of the signature written.
  size_t len = sig.size();
  // No digest is named, just as in VerifySums: Ed25519 signs the whole message in one call.
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return sig;
}

// The release the service announces to the fetch tests.
const std::string kRelease = "2026.10.26.1157";

// A release server whose files a test sets; missing files are 404.
class FetchTest : public ::testing::Test {
 protected:
  // The counterpart of the secret key in sign(); changing one without the other makes each signed
  // case fail.
  const std::string key = keyText(kVectors[0].publicKey);
  const std::string exe = "the new executable\x7f\x00 bytes";
  // Guards files, which the server's handler reads while it answers and publish changes.
  std::mutex mu;
  std::map<std::string, std::string> files;
  // Declared after mu and files so that it is destroyed before the two members its handler uses.
  nettest::TestServer server{[this](const nettest::Seen& s) {
    std::lock_guard lock(mu);
    auto f = files.find(s.target);
    // For the signature fetch turns this reply into ErrSignatureMissing; for the executable the
    // client's own not_found error comes through.
    if (f == files.end()) return nettest::Reply{404, {}, "{\"reason\":\"not_found\"}"};
    return nettest::Reply{200, {}, f->second};
  }};

  // Publishes the checksum lines `sums` as the list of release `listed` (none when empty).
  void publish(std::string sums, const std::string& listed = kRelease) {
    // The version line is added before signing, so the signature covers it too.
    if (!listed.empty()) sums = "# version " + listed + "\n" + sums;
    std::lock_guard lock(mu);
    // Has to come before the next statement, which moves the text out of sums.
    files["/cli/SHA256SUMS.sig"] = sign(sums);
    files["/cli/SHA256SUMS"] = std::move(sums);
    files["/cli/quillmar-linux-amd64"] = exe;
  }

  // Covers the whole life of the server, so a test that fetches more than once must cut off the
  // earlier part itself.
  std::vector<std::string> requested() const {
    std::vector<std::string> out;
    for (const auto& s : server.seen()) out.push_back(s.target);
    return out;
  }

  // The announced version is always kRelease, so publishing a list under another release is what
  // provokes a version mismatch.
  base::Result<std::string> fetchWith(std::string_view k, bool require,
                                      std::string_view os = "linux",
                                      std::string_view arch = "amd64") {
    return fetch(base::Context::Background(), apiclient::New(server.url(), ""), os, arch, kRelease,
                 k, require);
  }
};

TEST_F(FetchTest, VerifiedExecutableComesBackWithUpperCaseChecksums) {
  std::string upper = sha256Hex(exe);
  // The list is published in capitals to show that fetch ignores their case. The cast to unsigned
  // char is needed because std::toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  publish(upper + "  quillmar-linux-amd64\n");
  auto got = fetchWith(key, true);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, exe);
  EXPECT_THAT(requested(), ::testing::ElementsAre("/cli/SHA256SUMS", "/cli/SHA256SUMS.sig",
                                                  "/cli/quillmar-linux-amd64"));
}

TEST_F(FetchTest, RefusesInTheOrderOfItsSteps) {
  publish(sha256Hex(exe) + "  quillmar-linux-amd64\n");
  // Each case starts from a good release, lets tamper spoil it, and names the start of the
  // expected error and the requests made before fetch gave up.
  struct Case {
    std::string name;
    std::function<void()> tamper;
    std::string os, arch, key;
    bool require;
    std::string want;
    std::vector<std::string> requests;
  };
  const std::string sums = "/cli/SHA256SUMS", sig = "/cli/SHA256SUMS.sig",
                    asset = "/cli/quillmar-linux-amd64";
  // The first two rows expect no request at all. "AAAA" is not blank, so it passes the early key
  // test and fails in VerifySums once both small files are there. Rows that call publish again get
  // a valid signature for their changed list and so reach the checks behind it. The mismatch row
  // changes the executable alone, which leaves list and signature genuine.
  const std::vector<Case> cases = {
      {"unsupported platform",
       [] {},
       "windows",
       "arm64",
       key,
       true,
       "selfupdate: no build for this platform: windows/arm64",
       {}},
      {"no key in a build that requires one",
       [] {},
       "linux",
       "amd64",
       " ",
       true,
       "selfupdate: release build without signing key",
       {}},
      {"signature missing",
       [&] { files.erase(sig); },
       "linux",
       "amd64",
       key,
       true,
       "selfupdate: signature missing",
       {sums, sig}},
      {"optional mode with a key still needs the signature",
       [&] { files.erase(sig); },
       "linux",
       "amd64",
       key,
       false,
       "selfupdate: signature missing",
       {sums, sig}},
      {"signature of other bytes",
       [&] { files[sig] = sign("other"); },
       "linux",
       "amd64",
       key,
       true,
       "selfupdate: signature invalid",
       {sums, sig}},
      {"bad embedded key",
       [] {},
       "linux",
       "amd64",
       "AAAA",
       true,
       "selfupdate: signature invalid: bad embedded public key",
       {sums, sig}},
      {"checksum list without the asset",
       [&] { publish("00  quillmar-linux-arm64\n"); },
       "linux",
       "amd64",
       key,
       true,
       "selfupdate: no build for this platform: quillmar-linux-amd64",
       {sums, sig}},
      {"list of an older release",
       [&] { publish(sha256Hex(exe) + "  quillmar-linux-amd64\n", "2026.01.01.0000"); },
       "linux",
       "amd64",
       key,
       true,
       "selfupdate: release version mismatch: the service announced 2026.10.26.1157, the "
       "checksum list names 2026.01.01.0000",
       {sums, sig}},
      {"list of no release",
       [&] { publish(sha256Hex(exe) + "  quillmar-linux-amd64\n", ""); },
       "linux",
       "amd64",
       key,
       true,
       "selfupdate: release version mismatch: the service announced 2026.10.26.1157, the "
       "checksum list names no version",
       {sums, sig}},
      {"checksum mismatch",
       [&] { files[asset] = exe + "!"; },
       "linux",
       "amd64",
       key,
       true,
       "selfupdate: checksum mismatch",
       {sums, sig, asset}},
      {"missing executable",
       [&] { files.erase(asset); },
       "linux",
       "amd64",
       key,
       true,
       "apiclient: not_found (status 404)",
       {sums, sig, asset}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts all three files back, undoing what the previous case erased or replaced.
    publish(sha256Hex(exe) + "  quillmar-linux-amd64\n");
    c.tamper();  // no request is in flight now
    // The server still remembers the requests of earlier cases; this count marks where the present
    // one begins.
    size_t before = server.seen().size();
    auto got = fetchWith(c.key, c.require, c.os, c.arch);
    // Stops the test here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.want));
    std::vector<std::string> all = requested();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
              c.requests);
  }
}

TEST_F(FetchTest, OptionalModeWithoutAKeyTrustsTheChecksumAlone) {
  {
    // publish is not used because it would add a signature. The lock must end with this block: the
    // handler takes mu as well, so holding it during the fetch would leave the request unanswered.
    std::lock_guard lock(mu);
    files["/cli/SHA256SUMS"] =
        "# version " + kRelease + "\n" + sha256Hex(exe) + "  quillmar-linux-amd64\n";
    files["/cli/quillmar-linux-amd64"] = exe;
  }
  auto got = fetchWith("", false);
  ASSERT_TRUE(got) << got.error().message();
  // The signature is not even asked for, as there is no key to check it with.
  EXPECT_THAT(requested(), ::testing::ElementsAre("/cli/SHA256SUMS", "/cli/quillmar-linux-amd64"));
}

}  // namespace
}  // namespace quillmar::selfupdate
