// The tunnel's run loop: checks the options once, then runs sessions one after another until the
// caller's context ends or the service refuses the tunnel for good. Between sessions it waits
// with an exponential back-off with jitter, or a short random delay after a restart notice, and
// prints one line saying so.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/url.h"
#include "tunnelclient/options.h"
#include "tunnelclient/session.h"

namespace quillmar::tunnelclient {

// Runs the tunnel. Returns nothing when ctx ended, the RejectedError when a session ended with a
// fatal reason (auth.required, auth.invalid_token, account.banned, endpoint.not_found,
// endpoint.forbidden, tunnel.disabled, protocol.hello_expected, client.outdated), or the
// parseTarget / checkPrefixes / toWS / checkProxy error when the options or the environment's
// proxy are unusable (then no session is tried). `out`
// receives the session-open lines, one line per delivery and the loss and restart lines.
base::Error Run(const base::Context& ctx, const Output& out, Options options);

// The loop of Run after the checks, with the delivery work given: what Run does once it has
// built its target client.
base::Error runSessions(const base::Context& ctx, const Output& out, std::string_view wsBase,
                        const Deliverer& target, const Options& options);

// The target when it is an http or https URL with a host (a port is not required); else
// `invalid target "<text>": want http(s)://host:port`.
base::Result<net::URL> parseTarget(std::string_view target);

// Uniform over [d - 20 %, d + 20 %].
base::Duration jitter(base::Duration d);
// Uniform over [0, QUILLMAR_TUNNEL_RESTART_JITTER]; 0 when that is not positive.
base::Duration restartDelay();

}  // namespace quillmar::tunnelclient
