/*
 * Runs programs as children of a test, over pipes or on a pseudo-terminal, and gathers their
 * output while they run. Each child leads its own process group and has one reader thread that
 * fills the Collected buffers, on which callers wait for a text or for the end. Waiting reaps the
 * child, lets the output drain for a limited time, then joins the reader and closes the
 * descriptors. The stored exit status marks a child as reaped, after which its process id is no
 * longer signalled. A temporary home and small file helpers complete the set.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace quillmar::testsupport {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace detail {

void Collected::append(std::string_view data) {
  {
    std::lock_guard lock(mu_);
    text_.append(data);
  }
  changed_.notify_all();
}

// Also wakes those who wait for a text, since it can no longer arrive.
void Collected::end() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  changed_.notify_all();
}

// Searches the whole text from `from` at each wake-up, so a needle split over two reads ("rea",
// then "dy") is still found. The final search decides the result, whether the wait ended by a
// match, the end of output or the time limit.
bool Collected::waitFor(std::string_view needle, Millis timeout, size_t from) const {
  std::unique_lock lock(mu_);
  auto found = [&] {
    return from <= text_.size() && text_.find(needle, from) != std::string::npos;
  };
  changed_.wait_for(lock, timeout, [&] { return found() || ended_; });
  return found();
}

bool Collected::waitEnded(Millis timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return ended_; });
}

std::string Collected::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

}  // namespace detail

namespace {

// Output that grandchildren keep open after the child ended is not waited for longer than this.
constexpr Millis kDrainLimit{2000};

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// argv and envp as the exec family wants them; the strings live as long as the value.
struct ExecArgs {
  std::vector<std::string> strings;
  std::vector<char*> argv, envp;

  ExecArgs(const fs::path& exe, const std::vector<std::string>& args, const Env& env) {
    strings.push_back(exe.string());
    strings.insert(strings.end(), args.begin(), args.end());
    size_t argc = strings.size();
    for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
    // Pointers are taken only once all strings are in place; growing the vector later would move
    // them and leave the pointers dangling. With two arguments argc is 3, so indexes 0 to 2 go to
    // argv and the rest to envp.
    for (size_t i = 0; i < strings.size(); ++i) {
      (i < argc ? argv : envp).push_back(strings[i].data());
    }
    // The exec family finds the end of each array by its null pointer.
    argv.push_back(nullptr);
    envp.push_back(nullptr);
  }
};

void ignoreSigpipe() {
  // Writing to a child that closed its standard input must fail with EPIPE, not end the test.
  static const bool once = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)once;
}

// Resetting to -1 makes a second call harmless, which lets stop() run more than once.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Exit decode(int status) {
  Exit e;
  if (WIFEXITED(status)) e.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

// Waits for `pid` to end; at the time limit kills its whole process group and reaps it.
Exit reap(pid_t pid, Millis timeout) {
  // waitpid has no time limit of its own, hence the polling every 5 ms. A timeout of 0 still
  // checks once before killing.
  auto deadline = Clock::now() + timeout;
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return decode(status);
    if (r < 0 && errno != EINTR) return Exit{};
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(Millis(5));
  }
  ::kill(-pid, SIGKILL);
  // SIGKILL cannot be caught, so this wait may block; it collects the status and leaves no zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Exit e = decode(status);
  e.timedOut = true;
  return e;
}

// Restores default signal handling and an empty mask in a child, whatever the test runner set.
void resetSignalsInChild() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // An ignored signal stays ignored across exec, so the child would otherwise inherit the SIG_IGN
  // set by ignoreSigpipe().
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) ::signal(sig, SIG_DFL);
}

}  // namespace

// ---- Process ----

Process::Process(const fs::path& exe, const std::vector<std::string>& args, const Options& opts)
    : timeout_(opts.timeout) {
  ignoreSigpipe();
  int in[2], out[2], err[2], wake[2];
  // Close-on-exec keeps these descriptors out of other children, where a stray write end would
  // hold a pipe open. The wake pipe does not block, so pump() can empty it and wake() cannot hang
  // on a full one.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    fail("pipe");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry the close-on-exec flag, so 0, 1 and 2 survive into the
  // program.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, opts.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 means a new group numbered like the child, so kill(-pid_) reaches its descendants
  // there but not the test runner.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  ExecArgs ea(exe, args, opts.env);
  int rc = ::posix_spawn(&pid_, ea.argv[0], &actions, &attr, ea.argv.data(), ea.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's ends are closed in the parent by now; otherwise the output pipes would never reach
  // end of file.
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
  stderrFd_ = err[0];
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  // posix_spawn returns its error instead of setting errno. The destructor does not run for a
  // constructor that throws, so the descriptors are closed here.
  if (rc != 0) {
    errno = rc;
    pid_ = -1;
    stop();
    fail("spawn " + exe.string());
  }
  ::fcntl(stdinFd_, F_SETFL, ::fcntl(stdinFd_, F_GETFL) | O_NONBLOCK);

  // No lock is needed before the reader thread starts. Unless keepStdinOpen is set, the child sees
  // end of file once this data is written.
  pendingStdin_ = opts.stdinData.value_or("");
  closeStdinRequested_ = !opts.keepStdinOpen;
  reader_ = std::thread([this] { pump(); });
}

Process::~Process() {
  if (pid_ > 0 && !exit_) {
    ::kill(-pid_, SIGKILL);
    reap(pid_, Millis(0));
  }
  stop();
}

// The reader is joined before the descriptors are closed, because pump() polls them and a closed
// number could be reused. wait() and the destructor may both get here.
void Process::stop() {
  stopPump_ = true;
  wake();
  if (reader_.joinable()) reader_.join();
  closeFd(stdinFd_);
  closeFd(stdoutFd_);
  closeFd(stderrFd_);
  closeFd(wakeRead_);
  closeFd(wakeWrite_);
}

// One byte ends the poll in pump() at once. A failed write to a full pipe does not matter, as the
// bytes in it already wake the reader.
void Process::wake() {
  if (wakeWrite_ >= 0) {
    char b = 0;
    [[maybe_unused]] auto n = ::write(wakeWrite_, &b, 1);
  }
}

// Only queues the data; pump() writes it, so a child that is slow to read does not block the test.
void Process::writeStdin(std::string_view data) {
  {
    std::lock_guard lock(stdinMu_);
    pendingStdin_.append(data);
  }
  wake();
}

void Process::closeStdin() {
  {
    std::lock_guard lock(stdinMu_);
    closeStdinRequested_ = true;
  }
  wake();
}

// The one thread that moves bytes: pending input to the child, its output into the buffers.
void Process::pump() {
  bool outOpen = true, errOpen = true;
  std::array<char, 65536> buf;
  while (!stopPump_ && (outOpen || errOpen)) {
    bool wantWrite = false;
    {
      std::lock_guard lock(stdinMu_);
      // A requested close waits until the queue is empty, so queued input is not cut off.
      if (stdinFd_ >= 0 && pendingStdin_.empty() && closeStdinRequested_) closeFd(stdinFd_);
      wantWrite = stdinFd_ >= 0 && !pendingStdin_.empty();
    }
    std::vector<pollfd> fds{{wakeRead_, POLLIN, 0}};
    if (outOpen) fds.push_back({stdoutFd_, POLLIN, 0});
    if (errOpen) fds.push_back({stderrFd_, POLLIN, 0});
    // Watched only while there is something to send: an idle pipe is writable, and poll would
    // return at once in every round.
    if (wantWrite) fds.push_back({stdinFd_, POLLOUT, 0});
    if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) break;
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == wakeRead_) {
        while (::read(wakeRead_, buf.data(), buf.size()) > 0) {
        }
      } else if (p.fd == stdinFd_) {
        std::lock_guard lock(stdinMu_);
        // The pipe may take only part: if 65,536 of 100,000 bytes fit, the other 34,464 stay
        // queued for a later round.
        ssize_t n = ::write(stdinFd_, pendingStdin_.data(), pendingStdin_.size());
        if (n > 0) {
          pendingStdin_.erase(0, static_cast<size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          pendingStdin_.clear();  // the child closed its end; nobody will read the rest
          closeFd(stdinFd_);
        }
      } else {
        bool isOut = p.fd == stdoutFd_;
        ssize_t n = ::read(p.fd, buf.data(), buf.size());
        if (n > 0) {
          (isOut ? out_ : err_).append(std::string_view(buf.data(), static_cast<size_t>(n)));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          (isOut ? outOpen : errOpen) = false;
          (isOut ? out_ : err_).end();
        }
      }
    }
  }
  // Leaving early, by stop() or a failed poll, must also mark the buffers ended, or waiters would
  // sit out their time limit.
  if (outOpen) out_.end();
  if (errOpen) err_.end();
}

bool Process::waitForStdout(std::string_view needle, Millis timeout, size_t from) {
  return out_.waitFor(needle, timeout, from);
}

bool Process::waitForStderr(std::string_view needle, Millis timeout, size_t from) {
  return err_.waitFor(needle, timeout, from);
}

std::string Process::stdoutText() const { return out_.text(); }
std::string Process::stderrText() const { return err_.text(); }

// Reaches the child alone, not its group, and does nothing once it has been reaped.
void Process::signal(int sig) {
  if (pid_ > 0 && !exit_) ::kill(pid_, sig);
}

void Process::interrupt() { signal(SIGINT); }

// The first call does the work; later calls return the same result and ignore their timeout. The
// output is copied after stop() has joined the reader, so it is complete.
RunResult Process::wait(std::optional<Millis> timeout) {
  if (!exit_) {
    exit_ = reap(pid_, timeout.value_or(timeout_));
    if (!out_.waitEnded(kDrainLimit) || !err_.waitEnded(kDrainLimit)) {
      // Something the child started still holds the pipes: stop it too.
      ::kill(-pid_, SIGKILL);
    }
    stop();
  }
  RunResult r;
  static_cast<Exit&>(r) = *exit_;
  r.out = out_.text();
  r.err = err_.text();
  return r;
}

RunResult run(const fs::path& exe, const std::vector<std::string>& args, const Options& opts) {
  Process p(exe, args, opts);
  return p.wait();
}

// ---- PtyProcess ----

PtyProcess::PtyProcess(const fs::path& exe, const std::vector<std::string>& args,
                       const Options& opts)
    : timeout_(opts.timeout) {
  ignoreSigpipe();
  // Everything that allocates memory is prepared before the fork, since the child may not
  // allocate.
  ExecArgs ea(exe, args, opts.env);
  std::string cwd = opts.cwd.string();
  // 24 rows by 100 columns, so output that depends on the width is the same on every machine.
  winsize size{24, 100, 0, 0};
  int slave = -1;
  if (::openpty(&master_, &slave, nullptr, nullptr, &size) != 0) fail("openpty");
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);

  pid_ = ::fork();
  if (pid_ < 0) fail("fork");
  // setsid() makes the child leader of a new session and group, so kill(-pid_) works here too, and
  // TIOCSCTTY makes the terminal its controlling one.
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on: the test runner may have other threads.
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    // The slave may itself be 0, 1 or 2 if the parent had those closed; then it must stay open.
    if (slave > 2) ::close(slave);
    ::close(master_);
    resetSignalsInChild();
    // _exit skips exit handlers and buffered output copied from the test. A failed chdir or exec
    // thus shows up as exit code 127, not as an exception.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(ea.argv[0], ea.argv.data(), ea.envp.data());
    ::_exit(127);
  }
  ::close(slave);
  if (opts.stdinData) type(*opts.stdinData);
  reader_ = std::thread([this] { pump(); });
}

PtyProcess::~PtyProcess() {
  if (pid_ > 0 && !exit_) {
    ::kill(-pid_, SIGKILL);
    reap(pid_, Millis(0));
  }
  stop();
}

// There is no wake pipe here; the 100 ms limit of the poll in pump() bounds the join.
void PtyProcess::stop() {
  stopPump_ = true;
  if (reader_.joinable()) reader_.join();
  closeFd(master_);
}

void PtyProcess::pump() {
  std::array<char, 65536> buf;
  while (!stopPump_) {
    pollfd p{master_, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    ssize_t n = ::read(master_, buf.data(), buf.size());
    if (n > 0) {
      out_.append(std::string_view(buf.data(), static_cast<size_t>(n)));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      break;  // EIO: every holder of the terminal's other side has closed it
    }
  }
  out_.end();
}

// Repeats after partial writes and interruptions; any other error ends the typing without a
// report.
void PtyProcess::type(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(master_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

bool PtyProcess::waitFor(std::string_view needle, Millis timeout, size_t from) {
  return out_.waitFor(needle, timeout, from);
}

std::string PtyProcess::output() const { return out_.text(); }

void PtyProcess::interrupt() {
  if (pid_ > 0 && !exit_) ::kill(pid_, SIGINT);
}

// Both output streams of the child arrive through the terminal, so they are mixed in `out` and
// `err` stays empty.
RunResult PtyProcess::wait(std::optional<Millis> timeout) {
  if (!exit_) {
    exit_ = reap(pid_, timeout.value_or(timeout_));
    if (!out_.waitEnded(kDrainLimit)) ::kill(-pid_, SIGKILL);
    stop();
  }
  RunResult r;
  static_cast<Exit&>(r) = *exit_;
  r.out = out_.text();
  return r;
}

// ---- TempHome and files ----

TempHome::TempHome() {
  // mkdtemp replaces the six X characters in place, so the string must be writable and afterwards
  // holds the real name.
  std::string pattern = (fs::temp_directory_path() / "quillmar-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  root_ = pattern;
  fs::create_directories(home());
  fs::create_directories(configDir());
}

TempHome::~TempHome() {
  std::error_code ec;
  // Tests make directories read-only on purpose; give the owner access back before removing.
  for (auto it = fs::recursive_directory_iterator(root_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Changing permissions follows symbolic links, which could alter a directory outside the home.
    // Access is restored before the iterator steps into the directory.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  // The iterator does not visit the root itself.
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root_, ec);
}

// This is the child's whole environment, not an addition to the runner's: only PATH is taken over,
// while language and time zone are fixed.
Env TempHome::env() const {
  const char* path = std::getenv("PATH");
  return Env{
      {"HOME", home().string()},
      {"XDG_CONFIG_HOME", configDir().string()},
      {"PATH", path ? path : "/usr/bin:/bin"},
      {"LANG", "C.UTF-8"},
      {"TZ", "UTC"},
      {"QUILLMAR_NO_UPDATE_CHECK", "1"},
  };
}

// A file that cannot be opened gives an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Gives only the nine permission bits, such as 0600, or -1 when stat fails.
int fileMode(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

}  // namespace quillmar::testsupport
