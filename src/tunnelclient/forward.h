// One delivery: a "request" frame becomes an HTTP request to the local target, and the target's
// answer (or the failure) becomes the frame sent back.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "net/http.h"
#include "net/url.h"
#include "tunnelclient/options.h"
#include "wire/frame.h"

namespace quillmar::tunnelclient {

// Where the tunnel's user-visible lines go. Each call hands over one whole line and must leave
// as one write; calls may come from several threads at once.
using Output = std::function<void(std::string_view line)>;

// The path after the prefix rewrites: Strip (one trailing "/" ignored) is removed as whole
// leading segments, then Add (one trailing "/" ignored) is put in front.
std::string applyPrefixes(std::string_view path, const Options& options);

// The options' path prefixes against targetnet::checkPath: a prefix that is not a path could
// move every delivery to another host or port. Names the option in the error.
base::Status checkPrefixes(const Options& options);

// Receives the answer frame of one delivery.
using Answered = std::function<void(wire::Frame answer)>;

// Sends the delivered request to `target` (the request URL is built by targetnet::newRequest,
// so a path from the service that is not a path is answered target.bad_request) through `client`
// without waiting for it, and hands the answer frame to `answered`: a "response" with status,
// headers and body, or an "error" with a target.* reason; it never fails. `answered` runs on the
// client's event loop (see HttpClient::sendAsync), or at once on this thread when the request
// cannot even be made. The request runs under a limit derived from `serving`
// (Options::TargetTimeout, else 30 s less QUILLMAR_TUNNEL_TIMEOUT_MARGIN, else 15 s), so it also
// ends with the session.
void forward(const base::Context& serving, const net::URL& target, const net::HttpClient& client,
             const Options& options, const wire::Frame& request, Answered answered);

// The delivery line: "15:04:05 <id:8> <METHOD padded to 7> <path?query> → <status|reason>
// (<elapsed in ms>)", outside text made terminal-safe, written with one call of `out`.
void logDelivery(const Output& out, base::Duration elapsed, const wire::Frame& request,
                 const wire::Frame& answer);

// The record for the Delivered callback.
Delivery makeDelivery(std::chrono::system_clock::time_point at, base::Duration elapsed,
                      const wire::Frame& request, const wire::Frame& answer);

}  // namespace quillmar::tunnelclient
