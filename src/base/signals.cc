/*
 * Turns SIGINT and SIGTERM into a context cancellation by waiting for them on a dedicated thread.
 */
#include "base/signals.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace quillmar::base {

namespace {
sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

SignalCanceller::SignalCanceller(Context ctx) : ctx_(std::move(ctx)) {
  sigset_t set = watchedSignals();
  // Blocked before the thread starts, so that it inherits the mask and sigtimedwait can collect
  // the signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::jthread([this, set](std::stop_token stop) {
    // sigtimedwait rather than sigwait so that the thread can notice its stop request.
    const timespec tick{0, 50'000'000};
    while (!stop.stop_requested()) {
      int sig = sigtimedwait(&set, nullptr, &tick);
      if (sig <= 0) continue;
      // exchange returns the previous signal: 0 the first time, non-zero for a second one.
      if (received_.exchange(sig) != 0) std::_Exit(128 + sig);
      ctx_.cancel();
    }
  });
}

SignalCanceller::~SignalCanceller() {
  // The loop notices this within one 50 ms tick.
  thread_.request_stop();
  thread_.join();
}

}  // namespace quillmar::base
