// Host-name lookup for the tunnel's connection that its context can abandon. getaddrinfo cannot
// be interrupted and may hang for as long as the system's resolver retries, so it runs on a
// thread that nobody waits for once the context has ended: Ctrl+C and the dial limit take effect
// at once, and an answer that comes later is dropped.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"

namespace quillmar::tunnelclient {

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

// Resolves host and port into out; returns 0 or a getaddrinfo error code (EAI_...). The default
// asks the system; tests give one they control.
using Resolver =
    std::function<int(const std::string& host, const std::string& port, Endpoints& out)>;
int systemResolve(const std::string& host, const std::string& port, Endpoints& out);

// The addresses of host:port, or the failure as the network library reports it:
// operation_aborted when ctx ended first.
boost::system::error_code lookup(const base::Context& ctx, const std::string& host,
                                 const std::string& port, Endpoints& out,
                                 const Resolver& resolve = systemResolve);

}  // namespace quillmar::tunnelclient
