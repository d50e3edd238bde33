// Interrupt and termination signals as the cancellation of a context.
#pragma once

#include <atomic>
#include <thread>

#include "base/context.h"

namespace quillmar::base {

// Blocks SIGINT and SIGTERM in the calling thread (call it first in main, before any other
// thread exists, so every thread inherits the mask) and cancels `ctx` from a dedicated thread
// when one arrives. A second signal ends the process at once with the conventional 130 / 143.
class SignalCanceller {
 public:
  explicit SignalCanceller(Context ctx);
  ~SignalCanceller();
  SignalCanceller(const SignalCanceller&) = delete;
  SignalCanceller& operator=(const SignalCanceller&) = delete;

  // The signal that cancelled the context, or 0.
  int received() const { return received_.load(); }

 private:
  Context ctx_;
  std::atomic<int> received_{0};
  std::jthread thread_;
};

}  // namespace quillmar::base
