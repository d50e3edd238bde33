// The release-signing values this build was stamped with (the CMake cache variables
// QUILLMAR_SIGNATURE_MODE and QUILLMAR_SIGNING_KEY). They are defined by the generated build
// stamp that each executable links, so that restamping recompiles one file.
#pragma once

#include <string_view>

namespace quillmar::selfupdate {

// "required" (the default) or "optional"; see RequireSignature.
extern const std::string_view signatureMode;
// Standard base64 of the 32-byte Ed25519 public key that verifies release checksum lists, or
// empty.
extern const std::string_view signingKey;

}  // namespace quillmar::selfupdate
