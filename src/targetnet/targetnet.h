// The HTTP client towards local targets (tunnel deliveries, forwarding of the live feed, replay)
// and the reason code for its failures.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"
#include "settings/settings.h"

namespace quillmar::targetnet {

// "targetnet: connection to a non-loopback address refused"
extern const base::Error ErrNonLoopback;

// A new client with its own connection pool.
//  - timeout: overall limit of one request, reading the body included; 0: none.
//  - redirectLimit: same-origin redirects are followed while the chain is shorter; with 0 or
//    less no redirect is followed and the redirect response is the result.
//  - insecure: the target's certificate is not verified at all.
//  - loopbackOnly: every resolved address is checked before connecting and only loopback
//    addresses are allowed; no proxy is used. Otherwise the environment's proxy applies,
//    except for localhost and loopback addresses.
// Connect, TLS and idle limits come from QUILLMAR_TARGET_{DIAL,TLS,IDLE}_TIMEOUT. A request
// without Accept-Encoding and Range asks for gzip and gets the body decoded.
net::HttpClient Client(base::Duration timeout, int redirectLimit, bool insecure, bool loopbackOnly);
net::HttpClient Client(base::Duration timeout, int redirectLimit, bool insecure, bool loopbackOnly,
                       const settings::Values& settings);
// The options of such a client, for a caller that sets more of them (its event loop).
net::Options ClientOptions(base::Duration timeout, int redirectLimit, bool insecure,
                           bool loopbackOnly, const settings::Values& settings);

// The address check of loopback-only clients: success for 127.0.0.0/8 (also IPv4-mapped) and
// ::1, ErrNonLoopback for anything else.
base::Error checkLoopback(const std::string& host, int port);

// The reason code for a failed request (or body read) of such a client, by the first rule that
// applies: the context was cancelled: "target.cancelled"; the connection could not be set up:
// "target.unreachable"; the context's deadline passed, or the network reports a time-out:
// "target.timeout"; anything else: "target.unreachable".
std::string Reason(const base::Error& err);

}  // namespace quillmar::targetnet
