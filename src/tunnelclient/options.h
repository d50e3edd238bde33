// What a tunnel is told to do: filled by the tunnel command and by the MCP tunnel manager, read
// by the session, the run loop and the delivery forwarding.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace quillmar::tunnelclient {

// One delivery as the Delivered callback sees it.
struct Delivery {
  std::chrono::system_clock::time_point At{};  // when the delivery started
  std::string ID{};                            // delivery_id of the request frame
  std::string Method{};
  std::string Path{};         // delivered path, then "?" and the query if any
  int Status = 0;             // target status for a response answer, else 0
  std::string Reason{};       // reason code for an error answer, else empty
  std::string Message{};      // error text for an error answer, else empty
  base::Duration Duration{};  // time spent in forward, unrounded
};

// Optional callbacks. Delivered may be called from several threads at once, mostly from the
// run's event loop, which also carries the tunnel connection: it should return promptly, as the
// connection and other answers wait meanwhile.
struct Events {
  std::function<void()> Connected{};
  std::function<void(const base::Error&)> Lost{};
  std::function<void(const Delivery&)> Delivered{};
};

struct Options {
  std::string Server{};                          // service origin
  std::string Token{};                           // sent as a bearer token; never printed
  std::string Endpoint{};                        // endpoint token
  std::string Target{};                          // local target URL, as given
  std::map<std::string, std::string> Rewrite{};  // header name to value; "Host" sets the host
  bool Insecure = false;                         // do not verify the target's certificate
  std::string Strip{};                           // path prefix removed from delivered paths
  std::string Add{};                             // path prefix put in front of delivered paths
  std::string Version{};                         // client version sent in the hello
  int64_t BodyMax = 0;                           // largest target body passed back
  base::Duration PingEvery{};                    // keep-alive interval; 0: service's or default
  base::Duration TargetTimeout{};                // limit of one delivery; 0: derived
  bool LoopbackOnly = false;                     // target client connects to loopback only
  tunnelclient::Events Events{};
};

}  // namespace quillmar::tunnelclient
