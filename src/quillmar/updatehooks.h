// The frame's two hooks into self-update, the background update notice and the check that a
// build which must verify releases carries its signing key, and the update-check state that
// the notice and the `update` command share.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quillmar::app {

// Starts the background update check for the service origin given on the command line (may be
// empty) and returns the finishing action, which the frame runs after the command. It waits at
// most QUILLMAR_UPDATE_NOTICE_WAIT for the check and may print one notice line to standard
// error. A development build, or QUILLMAR_NO_UPDATE_CHECK set, reads and sends nothing.
std::function<void()> updateNotice(std::string_view server);

// True when this build requires signed releases but carries no signing key.
bool missingSigningKey();

// "update.json" beside the configuration file, or empty when that has no path.
std::string statePath();

// Remembers that `latest` was the latest release just now; failures are dropped. Gives up
// waiting for another writer of the state when `ctx` ends.
void saveCheck(const base::Context& ctx, std::string_view latest);

// The error `update` reports for a failed fetch: the refusals for a missing key, a missing or
// invalid signature and a checksum mismatch get a message that says what to do, with the
// fetch error as the cause; every other error stays as it is.
base::Error updateFetchError(const base::Error& err);

}  // namespace quillmar::app
