// The HTTP clients towards the service: one place for their time limits, proxy use, HTTP
// version, redirect policy and the marking of connection failures.
#pragma once

#include <chrono>

#include "base/error.h"
#include "net/http.h"
#include "settings/settings.h"

namespace quillmar::servernet {

extern const base::Error ErrConnect;  // "servernet: connection to the service failed"

// A failure to open a connection to the service or its proxy. The error's message is the
// underlying failure's; its causes are ErrConnect and then the underlying failure.
struct connectError {};
base::Error makeConnectError(base::Error underlying);

// A new client with its own connection pool. `timeout` bounds each exchange (0: none);
// `http1Only` never negotiates HTTP/2. Connect, TLS and idle limits and the redirect limit come
// from the settings (the process-wide ones unless given).
net::HttpClient Client(base::Duration timeout, bool http1Only);
net::HttpClient Client(base::Duration timeout, bool http1Only, const settings::Values& settings);

}  // namespace quillmar::servernet
