// The client's release files, served from a directory as a release process lays them out
// (scripts/release): "latest.json", "SHA256SUMS", "SHA256SUMS.sig" and one executable per
// platform, under "/cli/"; and the client policy at "/api/v1/cli". Networking-free.
#pragma once

#include <string>

#include "sandbox/exchange.h"

namespace quillmar::sandbox {

struct ReleaseOptions {
  std::string dir;         // empty: no releases are published
  std::string minVersion;  // "min_version" of the client policy
};

// Whether `path` is one of the routes served here.
bool isReleasePath(const std::string& path);

// The answer for a release path: the file of that name in the directory, read afresh on every
// request so that a test can swap a file between two requests; 404 when there is none.
HttpResponse releaseAnswer(const ReleaseOptions& options, const HttpRequest& request);

}  // namespace quillmar::sandbox
