// The frame's two hooks into self-update: the background update notice and the check that a
// build which must verify releases carries its signing key. Both do nothing until self-update
// is built; the frame already calls them where they belong.
#pragma once

#include <functional>
#include <string_view>

namespace quillmar::app {

// Starts the background update check for the service origin given on the command line (may be
// empty) and returns the finishing action, which the frame runs after the command; it may
// print one notice line to standard error.
std::function<void()> updateNotice(std::string_view server);

// True when this build requires signed releases but carries no signing key.
bool missingSigningKey();

}  // namespace quillmar::app
