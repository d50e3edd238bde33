/*
 * Resolves a host and port to TCP endpoints without letting a slow resolver hold up a cancelled
 * caller. lookup runs the resolver on a thread of its own and waits for its result or the end of
 * the context, whichever comes first. Resolvers such as systemResolve report getaddrinfo codes,
 * which are turned into asio errors for the caller.
 */
#include "tunnelclient/lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace quillmar::tunnelclient {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// What the lookup thread hands back; shared, since the waiter may leave first.
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  int code = 0;
  int systemError = 0;  // errno of the lookup thread, for EAI_SYSTEM
  Endpoints endpoints;
};

error_code fromLookupCode(int code, int systemError) {
  switch (code) {
    case EAI_AGAIN:
      return asio::error::host_not_found_try_again;
    case EAI_NONAME:
    case EAI_NODATA:
      return asio::error::host_not_found;
    case EAI_SERVICE:
      return asio::error::service_not_found;
    case EAI_SOCKTYPE:
      return asio::error::socket_type_not_supported;
    case EAI_FAMILY:
      return asio::error::address_family_not_supported;
    case EAI_MEMORY:
      return asio::error::no_memory;
    case EAI_BADFLAGS:
      return asio::error::invalid_argument;
    case EAI_SYSTEM:
      return error_code(systemError, boost::system::system_category());
    default:
      return asio::error::no_recovery;
  }
}

}  // namespace

int systemResolve(const std::string& host, const std::string& port, Endpoints& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  if (int code = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); code != 0) return code;
  for (const addrinfo* a = list; a; a = a->ai_next) {
    // The size check keeps the copy below within the endpoint's storage.
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
        a->ai_addrlen > sizeof(sockaddr_storage))
      continue;
    asio::ip::tcp::endpoint ep;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    ep.resize(a->ai_addrlen);
    out.push_back(ep);
  }
  freeaddrinfo(list);
  // A name with no IPv4 or IPv6 address counts as not found, so success means at least one
  // endpoint.
  return out.empty() ? EAI_NONAME : 0;
}

error_code lookup(const base::Context& ctx, const std::string& host, const std::string& port,
                  Endpoints& out, const Resolver& resolve) {
  auto answer = std::make_shared<Answer>();
  // Everything is captured by value, as the detached thread may outlive this call and its
  // arguments.
  std::thread([answer, host, port, resolve] {
    Endpoints found;
    int code = resolve(host, port, found);
    // errno belongs to this thread and later calls may change it, so it is read at once.
    int systemError = errno;
    std::lock_guard lock(answer->mu);
    answer->finished = true;
    answer->code = code;
    answer->systemError = systemError;
    answer->endpoints = std::move(found);
    answer->cv.notify_all();
  }).detach();
  base::Registration wake = ctx.onDone([answer] {
    // Without the lock, the notification could fall between the waiter's check and its sleep and
    // be lost.
    std::lock_guard lock(answer->mu);
    answer->cv.notify_all();
  });
  std::unique_lock lock(answer->mu);
  answer->cv.wait(lock, [&] { return answer->finished || ctx.done(); });
  // A finished answer wins over a cancel; `out` is written only on success.
  if (!answer->finished) return asio::error::operation_aborted;
  if (answer->code != 0) return fromLookupCode(answer->code, answer->systemError);
  out = std::move(answer->endpoints);
  return {};
}

}  // namespace quillmar::tunnelclient
