// The runner itself: other tests trust it to isolate, feed, time-limit and stop processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "support/process.h"

namespace quillmar::testsupport {
namespace {

using ::testing::HasSubstr;

const std::filesystem::path kShell = "/bin/sh";

// Exit status 3 differs from success and from the -1 that an Exit starts with, so a status that
// was never filled in fails the check.
TEST(Run, FeedsStdinAndSeparatesOutputStreamsAndExitCode) {
  TempHome home;
  RunResult r = run(kShell, {"-c", "read line; echo \"got $line\"; echo oops >&2; exit 3"},
                    {.env = home.env(), .stdinData = "hello\n"});
  EXPECT_EQ(r.out, "got hello\n");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_FALSE(r.timedOut);

  // Without stdinData standard input is at its end at once.
  r = run(kShell, {"-c", "if read line; then echo data; else echo eof; fi"}, {.env = home.env()});
  EXPECT_EQ(r.out, "eof\n");
}

// The marker is set in the runner's own environment around the run. The shell expands an unset
// variable to nothing, so a leaked marker would show after the last bar.
TEST(Run, EnvironmentIsOnlyWhatTheTestGives) {
  ::setenv("QUILLMAR_LEAK_CHECK", "leaked", 1);
  TempHome home;
  Env env = home.env();
  env["EXTRA"] = "x y";
  RunResult r = run(kShell, {"-c", "echo \"$HOME|$XDG_CONFIG_HOME|$EXTRA|$QUILLMAR_LEAK_CHECK\""},
                    {.env = env});
  ::unsetenv("QUILLMAR_LEAK_CHECK");
  EXPECT_EQ(r.out, home.home().string() + "|" + home.configDir().string() + "|x y|\n");
}

TEST(Run, KillsTheWholeProcessGroupAtTheTimeLimit) {
  TempHome home;
  auto start = std::chrono::steady_clock::now();
  // The background child keeps the pipe open; the runner must not wait for it either.
  RunResult r = run(kShell, {"-c", "sleep 30 & echo started; sleep 30"},
                    {.env = home.env(), .timeout = Millis(300)});
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.out, "started\n");
  // The bound lies between the 300 ms limit and the 30 s sleeps: a slow machine has room, but
  // waiting for either sleep fails.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Process, InteractsWhileRunningAndStopsOnInterrupt) {
  TempHome home;
  Process p(kShell,
            {"-c", "trap 'echo bye; exit 0' INT; echo ready; while read l; do echo \"<$l>\"; done"},
            {.env = home.env(), .keepStdinOpen = true});
  ASSERT_TRUE(p.waitForStdout("ready", Millis(5000)));
  p.writeStdin("one\n");
  ASSERT_TRUE(p.waitForStdout("<one>", Millis(5000)));
  // End-of-file makes read fail, so the loop ends and the shell exits with 0 by itself. The INT
  // trap never runs, hence no "bye" below.
  p.closeStdin();
  RunResult r = p.wait(Millis(5000));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "ready\n<one>\n");

  // The trap is set before "ready" is printed, so the signal cannot meet the default action. The
  // sleeps are short because the shell runs a trap only after its foreground command ends, and
  // interrupt() signals the shell alone.
  Process q(kShell, {"-c", "trap 'echo bye; exit 7' INT; echo ready; while :; do sleep 0.05; done"},
            {.env = home.env()});
  ASSERT_TRUE(q.waitForStdout("ready", Millis(5000)));
  q.interrupt();
  r = q.wait(Millis(5000));
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_THAT(r.out, HasSubstr("bye"));
}

TEST(PtyProcess, RunsOnATerminalAndTakesTypedInput) {
  TempHome home;
  // Echo goes off before the prompt is printed, so text typed after seeing the prompt is not
  // shown. The newline ends the line and is not counted: "hunter2" gives len=7.
  PtyProcess p(kShell,
               {"-c",
                "[ -t 0 ] && [ -t 1 ] && echo on-tty; stty -echo; printf 'Secret: '; "
                "read s; stty echo; echo; echo \"len=${#s}\""},
               {.env = home.env()});
  ASSERT_TRUE(p.waitFor("Secret: ", Millis(5000)));
  p.type("hunter2\n");
  RunResult r = p.wait(Millis(5000));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.out, HasSubstr("on-tty"));
  EXPECT_THAT(r.out, HasSubstr("len=7"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("hunter2")));  // echo was off
}

}  // namespace
}  // namespace quillmar::testsupport
