// Release verification: the client's releases are plain files under "/cli/" on the service
// origin (one executable per platform, a SHA-256 checksum list that names its release, and an
// Ed25519 signature of that list). Fetch proves an executable genuine before anything touches
// the disk: the signature ties the list and its version to the key built into the client, the
// checksum ties the executable to the list.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "apiclient/client.h"
#include "base/context.h"
#include "base/error.h"
#include "selfupdate/build.h"

namespace quillmar::selfupdate {

// The failures callers tell apart (compare with base::is).
extern const base::Error ErrNoBuild;           // "selfupdate: no build for this platform"
extern const base::Error ErrNoSigningKey;      // "selfupdate: release build without signing key"
extern const base::Error ErrSignatureMissing;  // "selfupdate: signature missing"
extern const base::Error ErrSignatureInvalid;  // "selfupdate: signature invalid"
extern const base::Error ErrChecksumMismatch;  // "selfupdate: checksum mismatch"
extern const base::Error ErrVersionMismatch;   // "selfupdate: release version mismatch"

// False only for "optional" (trimmed, any letter case); anything else, empty included, requires
// signed releases.
bool RequireSignature(std::string_view mode = signatureMode);

// A build that requires signatures but carries no key can never update itself.
bool MissingSigningKey(std::string_view mode = signatureMode, std::string_view key = signingKey);

// Whether `latest` is a later release than `current`: both must be real year.month.day.hourminute
// stamps (2026.10.26.1157). A development build ("dev") or a malformed text is never older.
bool Newer(std::string_view current, std::string_view latest);

// "quillmar-<os>-<arch>", with ".exe" for windows.
std::string AssetName(std::string_view os, std::string_view arch);

// The expected checksum of `name` in a checksum list in the sha256sum format: the first line
// with exactly two fields whose second field, less one leading "*", equals `name` exactly.
std::optional<std::string> checksum(std::string_view list, std::string_view name);

// The release a checksum list belongs to: the stamp of its first line of the three fields "#",
// "version" and a real release stamp. sha256sum skips lines that begin with "#", and checksum
// skips lines that do not have two fields, so the line leaves both readers of the list alone.
std::optional<std::string> listedVersion(std::string_view list);

// Verifies the 64-byte raw Ed25519 signature of `list` with the base64 public key `key`.
// A key that does not decode to 32 bytes fails with "selfupdate: signature invalid: bad
// embedded public key"; every other failure is ErrSignatureInvalid itself.
base::Status VerifySums(std::string_view list, std::string_view signature, std::string_view key);

// The SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

// Called while the executable downloads with the bytes received and the announced total (-1
// when the service did not announce one).
using Progress = apiclient::DownloadProgress;

// Downloads and verifies the executable of release `version` for `os`/`arch` and returns its
// bytes. Signatures are required and checked as this build's signatureMode and signingKey say.
// The version is the service's claim: a checksum list that names another release, or none, fails
// with ErrVersionMismatch before the executable is downloaded.
base::Result<std::string> Fetch(const base::Context& ctx, const apiclient::Client& client,
                                std::string_view os, std::string_view arch,
                                std::string_view version, const Progress& progress = {});

// Fetch with the key and the requirement given.
base::Result<std::string> fetch(const base::Context& ctx, const apiclient::Client& client,
                                std::string_view os, std::string_view arch,
                                std::string_view version, std::string_view key, bool require,
                                const Progress& progress = {});

}  // namespace quillmar::selfupdate
