#include "cli/terminal.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>

#include "base/output.h"
#include "base/printf.h"

namespace quillmar::cli {

const base::Error ErrEndOfInput = base::Error::New("EOF");

namespace {

// How often a blocked read looks at its context.
constexpr int kPollMillis = 20;

base::Error systemError(std::string_view operation, int err) {
  return base::Errorf("{}: {}", operation, std::strerror(err));
}

// Waits until `fd` is readable or the context ends.
base::Status waitReadable(const base::Context& ctx, int fd) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    if (ctx.done()) return ctx.err();
    const int n = ::poll(&p, 1, kPollMillis);
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return systemError("poll", errno);
  }
}

// What the signal handlers need to put the terminal back; written before they are installed.
struct SavedTerminal {
  int fd = -1;
  termios mode{};
};
SavedTerminal saved;
constexpr std::array<int, 4> kFatalSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Restores the terminal, then lets the signal do what it would have done.
void restoreAndReraise(int sig) {
  ::tcsetattr(saved.fd, TCSANOW, &saved.mode);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Echo off for its lifetime. While it lives, a signal that would end the process restores the
// terminal first (where the program routes these signals to a thread instead, they are blocked
// and the read ends through its context, which runs the destructor).
class EchoOff {
 public:
  static base::Result<std::unique_ptr<EchoOff>> start(int fd) {
    termios mode{};
    if (::tcgetattr(fd, &mode) != 0) return base::fail(systemError("tcgetattr", errno));
    saved = {fd, mode};
    auto guard = std::unique_ptr<EchoOff>(new EchoOff());
    struct sigaction action {};
    action.sa_handler = restoreAndReraise;
    ::sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kFatalSignals.size(); ++i)
      ::sigaction(kFatalSignals[i], &action, &guard->previous_[i]);
    termios quiet = mode;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) return base::fail(systemError("tcsetattr", errno));
    return guard;
  }
  ~EchoOff() {
    ::tcsetattr(saved.fd, TCSANOW, &saved.mode);
    for (size_t i = 0; i < kFatalSignals.size(); ++i)
      ::sigaction(kFatalSignals[i], &previous_[i], nullptr);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  EchoOff() = default;
  std::array<struct sigaction, kFatalSignals.size()> previous_{};
};

}  // namespace

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

bool stdinIsTerminal() { return isTerminal(0); }

base::Result<std::string> readLine(const base::Context& ctx, int fd, size_t maxBytes) {
  std::string line;
  for (;;) {
    if (base::Status err = waitReadable(ctx, fd)) return base::fail(err);
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::fail(systemError("read", errno));
    }
    if (n == 0) {
      if (line.empty()) return base::fail(ErrEndOfInput);
      break;
    }
    if (c == '\n') break;
    if (line.size() == maxBytes)
      return base::fail(base::Error::New(base::formatf("строка длиннее %d байт", maxBytes)));
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

base::Result<std::string> readHiddenLine(const base::Context& ctx, int fd, size_t maxBytes,
                                         std::string_view prompt) {
  auto echoOff = EchoOff::start(fd);
  if (!echoOff) return base::fail(echoOff.error());
  base::writeStdout(prompt);
  return readLine(ctx, fd, maxBytes);
}

}  // namespace quillmar::cli
