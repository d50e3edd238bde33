// The redirect policy shared by the service clients and the local-target clients.
#pragma once

#include "base/error.h"
#include "net/http.h"

namespace quillmar::httppolicy {

extern const base::Error ErrTooManyRedirects;  // "httppolicy: too many redirects"

// Follows same-origin redirects (scheme, host and port equal to the original request's,
// letter case ignored) while the chain is shorter than `limit`; a longer chain fails with
// "httppolicy: too many redirects: <limit>". With a limit of zero or less, and for a redirect to
// any other origin, the redirect response itself is handed to the caller.
net::RedirectPolicy Redirects(int limit);

}  // namespace quillmar::httppolicy
