// Proxy selection from the environment, for the client core (see proxyFor in net/http.h).
#pragma once

#include <string>

#include "net/url.h"

namespace quillmar::net {

std::string proxyFor(const Origin& origin);

}  // namespace quillmar::net
