// The long-poll behind the wait_for_request tool, apart from what it answers: an answer body
// given once, when the endpoint's event stream announces what the wait is for, when that stream
// ends (shutdown, endpoint deleted), or when a WaitTimer says the time is up. The stream is what
// wakes a wait, so nothing polls the store.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sandbox/exchange.h"

namespace quillmar::sandbox {

class MCPWait final : public ChunkSource, public std::enable_shared_from_this<MCPWait> {
 public:
  // Whether what the wait is for has been stored.
  using Arrived = std::function<bool()>;
  // The answer's body, made from what is stored now; `timedOut` when the wait ran out.
  using Answer = std::function<std::string(bool timedOut)>;

  // `stream` is the endpoint's event stream, opened before anything was looked at so that
  // nothing stored since goes unseen; without one the wait only times out.
  MCPWait(std::shared_ptr<ChunkSource> stream, Arrived arrived, Answer answer);

  // Starts listening, and answers at once when what the wait is for is there already. Called
  // before the server asks for the body, so that nothing stored in between is missed.
  void start();
  void next(Give give) override;
  // Finishes the wait with what is stored now; the first call decides.
  void finish(bool timedOut);

 private:
  void listen();

  const Arrived arrived_;
  const Answer answer_;
  std::mutex mu_;
  std::shared_ptr<ChunkSource> stream_;  // dropped once the wait is over
  std::optional<std::string> body_;
  Give waiting_;
  bool given_ = false;
};

// Finishes waits as timed out when their time is up, from a thread of its own that the
// destructor stops and joins.
class WaitTimer {
 public:
  WaitTimer();

  // Finishes `wait` at `at`, unless it is gone by then.
  void expireAt(std::chrono::steady_clock::time_point at, std::weak_ptr<MCPWait> wait);

 private:
  void loop(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any changed_;
  std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<MCPWait>> deadlines_;
  std::jthread thread_;  // last: started after, and joined before, everything it uses
};

}  // namespace quillmar::sandbox
