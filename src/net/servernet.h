// The HTTP clients towards the service: one place for their time limits, proxy use, HTTP
// version, redirect policy and the marking of connection failures.
#pragma once

#include <chrono>

#include "base/error.h"
#include "net/http.h"

namespace quillmar::servernet {

extern const base::Error ErrConnect;  // "servernet: connection to the service failed"

// A failure to open a connection to the service or its proxy. The error's message is the
// underlying failure's; its causes are ErrConnect and then the underlying failure.
struct connectError {};
base::Error makeConnectError(base::Error underlying);

// The limits that come from the settings; the defaults are the settings' own.
struct Limits {
  std::chrono::milliseconds dial{std::chrono::seconds(5)};
  std::chrono::milliseconds tls{std::chrono::seconds(10)};
  std::chrono::milliseconds idle{std::chrono::seconds(90)};
  int maxRedirects = 5;
};

// A new client with its own connection pool. `timeout` bounds each exchange (0: none);
// `http1Only` never negotiates HTTP/2.
net::HttpClient Client(std::chrono::milliseconds timeout, bool http1Only, const Limits& limits);

}  // namespace quillmar::servernet
