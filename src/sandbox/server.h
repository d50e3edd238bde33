// The sandbox's HTTP/1.1 server: keep-alive and pipelined requests over plain TCP or TLS,
// served by a pool of I/O threads. All networking-library code of the sandbox lives behind
// this interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "sandbox/exchange.h"

namespace quillmar::sandbox {

struct ServerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 8790;  // 0 picks a free port
  std::string tlsCert;   // PEM files; TLS is on when both are given
  std::string tlsKey;
  unsigned threads = 0;  // 0: one per processor, at least two
  size_t headerLimit = 16 * 1024;
  std::chrono::seconds readTimeout{30};   // per read or write, also between keep-alive requests
  std::chrono::seconds shutdownGrace{2};  // how long answers in progress may finish
};

class Server {
 public:
  // Binds and listens; connections are accepted once run() starts.
  static base::Result<std::unique_ptr<Server>> Listen(const ServerOptions& options);
  virtual ~Server() = default;

  // The bound port (the real one when 0 was asked for) and whether connections use TLS.
  virtual uint16_t port() const = 0;
  virtual bool tls() const = 0;

  // Serves until `ctx` is done, then stops accepting, lets answers in progress finish within
  // the grace period and returns after every I/O thread has ended.
  virtual void run(const base::Context& ctx, Handler& handler) = 0;
};

}  // namespace quillmar::sandbox
