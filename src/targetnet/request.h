// Requests towards a local target, built so that nothing from outside (a path or a header the
// service stored or sent in a tunnel frame, a prefix or header an assistant chose) can move a
// request off its target or add a header line of its own.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http.h"
#include "net/url.h"

namespace quillmar::targetnet {

// The rule for a request path and for a path prefix: it starts with "/" and holds no control
// character. Joined to a target, anything else could name another user, host or port
// ("@127.0.0.1:6379" after "http://localhost:3000"). A path is unescaped text: a space in it
// (a webhook sent to "/a%20b") is percent-encoded on its way, like every other byte that cannot
// stand in a URL path.
base::Status checkPath(std::string_view path);

// What becomes of one header from outside on its way to a target.
enum class HeaderUse {
  Send,
  // Framing and connection management belong to the HTTP client alone: the body's length
  // decides Content-Length, and the connection to the target is not the sender's.
  Drop,
  // The name is not an HTTP token, or the value holds CR, LF or NUL: it would start a header
  // line of its own.
  Refuse,
};
HeaderUse headerUse(std::string_view name, std::string_view value);

// Whether a replay leaves a stored header out: what headerUse drops, and Host and
// Accept-Encoding (the target's own name goes with its URL, and the answer comes back decoded).
bool replayLeavesOut(std::string_view name);

// A request to `target` (an http or https URL; its query and fragment are not used) for
// `path` and `query`: the target's scheme, user information, host and port; the target's path
// (one trailing "/" ignored) followed by `path`, percent-encoded as unescaped text; then "?" and
// `query` when it is not empty. The request is pinned to the target's origin (see
// net::Request::target). Fails, naming the rule, when `path` is neither empty (the target's own
// path) nor a path by checkPath, when `query` holds a control character, a space or "#", or when
// `method` is not an HTTP token.
base::Result<net::Request> newRequest(const net::URL& target, std::string method,
                                      std::string_view path, std::string_view query);

// "content-type" -> "Content-Type"; a name with characters outside the token set is kept as is.
std::string canonicalName(std::string_view name);

// Whether `text` is an HTTP token (RFC 9110): a method or a header name.
bool validToken(std::string_view text);

}  // namespace quillmar::targetnet
