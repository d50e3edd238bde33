// Values and replaceable functions that several command handlers share.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/printf.h"
#include "cli/usage.h"
#include "quillmar/commands.h"
#include "reasons/reasons.h"

extern char** environ;

namespace quillmar::app {

// Built on first use rather than at static initialisation, so they never depend on the order
// in which other files' globals come to life; each is still one value, so base::is compares
// identity.
const base::Error& errEndpointRequired() {
  static const base::Error err =
      cli::usageError::Wrap(base::Error::New("укажите адрес: --endpoint <токен или адрес приёма>"));
  return err;
}

const base::Error& errDeviceExpired() {
  static const base::Error err = base::Error::New(reasons::Format("msg.device.expired"));
  return err;
}

const base::Error& errDeviceDenied() {
  static const base::Error err = base::Error::New(reasons::Format("msg.device.denied"));
  return err;
}

const base::Error& errDeviceAborted() {
  static const base::Error err = base::Error::New(reasons::Format("msg.device.aborted"));
  return err;
}

namespace {

base::Error sleepContext(const base::Context& ctx, base::Duration d) {
  return base::sleepFor(ctx, d);
}

// xdg-open with the URL as its one argument: no shell ever sees the text. The child gets the
// default signal state (the frame blocks SIGINT/SIGTERM and ignores SIGPIPE for itself) and
// /dev/null for its standard streams, so it neither inherits our quirks nor writes into our
// output. A detached thread reaps it so that no zombie is left while the command runs on.
base::Error startBrowser(const std::string& url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return base::Error::New(base::formatf("open browser: not a web address: %q", url));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = "xdg-open";
  std::string arg = url;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return base::Error::New(base::formatf("open browser: %s", std::strerror(rc)));
  }
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace

std::function<base::Error(const base::Context&, base::Duration)> sleepCtx = sleepContext;
std::function<base::Error(const std::string&)> openBrowser = startBrowser;

}  // namespace quillmar::app
