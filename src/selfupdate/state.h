// The update-check state: when the latest release was last fetched and what it was, kept in a
// small file so that the background check asks the service at most once per check period.
// Separate processes may write it at once: an exclusive lock file serialises writers and
// write-and-rename keeps readers from ever seeing a partial file.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/timetext.h"
#include "json/json.h"

namespace quillmar::selfupdate {

struct State {
  base::Time CheckedAt;
  std::string Latest;
};

constexpr auto jsonMembers(const State*) {
  return json::members(json::field("checked_at", &State::CheckedAt),
                       json::field("latest", &State::Latest));
}

// The state at `path`; a missing, unreadable or malformed file gives the zero time and an empty
// version, which makes a check due.
State LoadState(const std::string& path);

// Writes the state as compact JSON under the lock "<path>.lock", creating the directory (0700)
// when missing; leaves a file that already holds exactly these bytes alone. Waiting for the lock
// ends early when `ctx` does.
base::Status SaveState(const base::Context& ctx, const std::string& path,
                       const base::Time& checkedAt, std::string_view latest);

// Takes the lock file (exclusive create, 0600), waiting QUILLMAR_UPDATE_LOCK_WAIT at most in
// steps of 20 ms, and no longer than `ctx` runs; a lock older than QUILLMAR_UPDATE_LOCK_STALE
// was left by a process that ended while holding it and is removed. Gives the release, which
// deletes the lock file.
base::Result<std::function<void()>> lockState(const base::Context& ctx,
                                              const std::string& lockPath);

// Replaces the file's content through base::AtomicFile with an owner-only file.
base::Status writeFileAtomic(const std::string& path, std::string_view data);

}  // namespace quillmar::selfupdate
