// Running the built executables from tests.
//
// Every process is started with an explicit, clean environment (nothing of the test runner's
// own environment leaks in unless asked for), in its own process group, and is killed together
// with its children when its time limit passes or its handle is destroyed. Output is collected
// by a background thread, so a child that writes a lot never blocks on a full pipe.
//
// Typical uses:
//
//   // One command, start to end:
//   testsupport::TempHome home;
//   auto r = testsupport::run(testpaths::kQuillmarExe, {"config"}, {.env = home.env()});
//   EXPECT_EQ(r.exitCode, 0);
//   EXPECT_EQ(r.out, "...");
//
//   // A server that keeps running while the test talks to it:
//   testsupport::Process sandbox(testpaths::kSandboxExe, {"--listen", "127.0.0.1:0"},
//                                {.env = home.env()});
//   ASSERT_TRUE(sandbox.waitForStdout("listening on", std::chrono::seconds(10)));
//   std::string origin = ...;  // parse sandbox.stdoutText()
//   ...
//   sandbox.interrupt();                       // SIGINT, like Ctrl+C
//   auto end = sandbox.wait(std::chrono::seconds(5));
//
//   // Interactive input on a terminal:
//   testsupport::PtyProcess login(testpaths::kQuillmarExe, {"login"}, {.env = home.env()});
//   ASSERT_TRUE(login.waitFor("Токен:", std::chrono::seconds(5)));
//   login.type("secret-token\n");
//   auto end = login.wait(std::chrono::seconds(10));
//
// The executables' paths are in support/paths.h, included here.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/paths.h"

namespace quillmar::testsupport {

using Env = std::map<std::string, std::string>;
using Millis = std::chrono::milliseconds;

namespace detail {
// Output collected from one descriptor by a reader thread, waited on by the test.
class Collected {
 public:
  void append(std::string_view data);
  void end();  // end-of-file reached
  bool waitFor(std::string_view needle, Millis timeout, size_t from = 0) const;
  bool waitEnded(Millis timeout) const;
  std::string text() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string text_;
  bool ended_ = false;
};
}  // namespace detail

// How a process ended.
struct Exit {
  int exitCode = -1;      // the exit status, or -1 when it ended by a signal or did not end
  int signal = 0;         // the terminating signal, 0 when it exited normally
  bool timedOut = false;  // the time limit passed and the process group was killed
};

// Everything one finished run produced.
struct RunResult : Exit {
  std::string out;  // standard output
  std::string err;  // standard error
};

struct Options {
  // The complete environment of the child. Start from TempHome::env() to get an isolated HOME.
  Env env{};
  // Bytes for standard input, after which it is closed. Without it standard input is an empty
  // pipe that is closed at once; Process::writeStdin keeps it open instead (see keepStdinOpen).
  std::optional<std::string> stdinData{};
  // Leave standard input open after stdinData so that the test can write more later.
  bool keepStdinOpen = false;
  // Working directory; empty means the test's own.
  std::filesystem::path cwd{};
  // Time limit of run() and the default for Process::wait().
  Millis timeout{15000};
};

// Runs `exe` with `args` to the end (or kills it at opts.timeout) and returns its output.
RunResult run(const std::filesystem::path& exe, const std::vector<std::string>& args,
              const Options& opts = {});

// A started process with pipes for standard input, output and error.
class Process {
 public:
  Process(const std::filesystem::path& exe, const std::vector<std::string>& args,
          const Options& opts = {});
  ~Process();  // kills the process group if it still runs, joins the reader
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Queues bytes for standard input (needs keepStdinOpen); closeStdin() sends end-of-file.
  void writeStdin(std::string_view data);
  void closeStdin();

  // Waits until standard output (or error) contains `needle` at or after byte `from`; false when
  // the time limit passes or the process ends without printing it.
  bool waitForStdout(std::string_view needle, Millis timeout, size_t from = 0);
  bool waitForStderr(std::string_view needle, Millis timeout, size_t from = 0);

  // What was collected so far.
  std::string stdoutText() const;
  std::string stderrText() const;

  // Sends a signal to the process (not its group): SIGINT for an interrupt, SIGTERM.
  void signal(int sig);
  void interrupt();

  // Waits for the end; after `timeout` the process group is killed and timedOut is set. The
  // output collected up to the end is returned.
  RunResult wait(std::optional<Millis> timeout = std::nullopt);

 private:
  void pump();
  void wake();
  void stop();

  pid_t pid_ = -1;
  Millis timeout_;
  int stdinFd_ = -1, stdoutFd_ = -1, stderrFd_ = -1;
  int wakeRead_ = -1, wakeWrite_ = -1;

  detail::Collected out_, err_;
  std::mutex stdinMu_;
  std::string pendingStdin_;
  bool closeStdinRequested_ = false;
  std::atomic<bool> stopPump_{false};
  std::optional<Exit> exit_;
  std::thread reader_;
};

// A process whose standard input, output and error are one pseudo-terminal, for the paths
// that behave differently on a terminal (hidden token input, prompts, the browser question).
// What the terminal shows (the child's output, plus the terminal's echo of typed text when
// echo is on) is collected as one text.
class PtyProcess {
 public:
  PtyProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
             const Options& opts = {});
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Types `text` as if on the keyboard ("\n" ends a line; "\x03" is Ctrl+C, "\x04" Ctrl+D).
  void type(std::string_view text);
  // Waits until the terminal output contains `needle` at or after byte `from` of output().
  bool waitFor(std::string_view needle, Millis timeout, size_t from = 0);
  std::string output() const;
  void interrupt();
  // Waits for the end (killing the process at the time limit); `out` is the terminal output.
  RunResult wait(std::optional<Millis> timeout = std::nullopt);

 private:
  void pump();
  void stop();

  pid_t pid_ = -1;
  Millis timeout_;
  int master_ = -1;
  detail::Collected out_;
  std::atomic<bool> stopPump_{false};
  std::optional<Exit> exit_;
  std::thread reader_;
};

// A temporary directory with an isolated home for one test, removed with everything in it when
// the value goes away.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path configDir() const { return root_ / "config"; }  // XDG_CONFIG_HOME
  // Where the client keeps its configuration file under this home.
  std::filesystem::path configFile() const { return configDir() / "quillmar" / "config.json"; }

  // A clean environment: HOME and XDG_CONFIG_HOME inside this directory, PATH of the test
  // runner, LANG=C.UTF-8, TZ=UTC and QUILLMAR_NO_UPDATE_CHECK=1 (no test talks to the real
  // service). Add or override entries as the test needs (QUILLMAR_CONFIG, QUILLMAR_SERVER...).
  Env env() const;

 private:
  std::filesystem::path root_;
};

// Small file helpers for tests.
std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, std::string_view data);
// Permission bits (mode & 0777) of a file, or -1 when it does not exist.
int fileMode(const std::filesystem::path& p);

}  // namespace quillmar::testsupport
