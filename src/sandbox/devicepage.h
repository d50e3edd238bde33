// The device-login confirmation page at "/device": a form for the code shown in the terminal,
// then the login's details with buttons to approve it, which takes the account's own token, or
// deny it. Networking-free, like the routes in service.h.
#pragma once

#include <string>

#include "sandbox/exchange.h"
#include "sandbox/store.h"

namespace quillmar::sandbox {

// GET or HEAD shows the page, POST sends its form; a denial is recorded for `accountID`.
HttpResponse devicePage(Store& store, const std::string& accountID, const HttpRequest& r);

}  // namespace quillmar::sandbox
