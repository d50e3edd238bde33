// What the copies of one HttpClient share (HttpClient::Core): its options, the share handle, the
// pool of idle slots its blocking sends run on, and the driver of its sendAsync exchanges.
// Internal to net.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "net/http.h"
#include "net/transfer.h"

namespace quillmar::net {

// Idle slots the pool keeps at most, beyond which a finished slot closes its connections, and
// idle connections the driver keeps. The tunnel runs up to 32 deliveries at once through one
// client, and each must find its kept-alive connection again instead of opening a new one.
constexpr size_t kIdleSlots = 32;

// The handles of blocking sends, kept between them with their connections.
//
// libcurl does not support one connection cache used by several threads at once, so the pool
// is made of whole transfer slots instead: a multi handle (which owns its connections) with its
// easy handle. A request takes the most recently used idle slot, so sequential requests keep
// reusing one connection, and concurrent requests each hold their own slot. Safe from any thread.
class SlotPool final : public HandleOwner {
 public:
  explicit SlotPool(std::chrono::milliseconds idleTimeout) : idleTimeout_(idleTimeout) {}
  ~SlotPool() { clear(); }
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;

  Handles lend() override;
  void takeBack(CURL* easy, CURLM* multi) override;
  void opened(curl_socket_t) override {}
  // Closes the idle slots.
  void clear();

 private:
  struct Slot {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    std::chrono::steady_clock::time_point idleSince;
  };
  static void close(const Slot& slot);

  const std::chrono::milliseconds idleTimeout_;
  std::mutex mu_;
  std::vector<Slot> idle_;
};

struct HttpClient::Core {
  // The multi handle behind sendAsync and its event loop, started with the first such exchange.
  class Driver;

  // Both defined where Driver is complete: destroying `driver` needs its definition.
  explicit Core(Options o);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  Driver& asyncDriver() const;

  Options options;
  // DNS answers and TLS sessions, shared between all the client's transfers: libcurl does
  // support a share handle across threads, with these locks.
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  mutable SlotPool pool;
  mutable std::once_flag driverStarted;
  mutable std::unique_ptr<Driver> driver;
};

}  // namespace quillmar::net
