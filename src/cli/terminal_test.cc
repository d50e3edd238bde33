/*
 * Checks where a line read from a descriptor ends, how long it may be, and that echo is off just
 * for the length of a hidden read. Pipes serve where only the bytes matter, and a pseudo-terminal
 * pair where the terminal's mode does. Hidden reads block the calling thread, so typing and
 * cancelling happen on a second thread, which is joined before the objects it refers to go away.
 */
#include "cli/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quillmar::cli {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal: tests type into `master`, the code under test reads `slave`.
class Pty {
 public:
  Pty() { EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  void type(std::string_view text) const {
    ASSERT_EQ(::write(master, text.data(), text.size()), ssize_t(text.size()));
  }
  // What the terminal shows back, waiting at most `wait` for the first bytes.
  std::string shown(std::chrono::milliseconds wait) const {
    std::string out;
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      char buf[256];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, n);
      // Once something has arrived, 20 ms of silence counts as the end of the output.
      wait = 20ms;
    }
    return out;
  }
  // Asks the slave side, since that is the descriptor whose mode readHiddenLine changes.
  bool echoOn() const {
    termios mode{};
    EXPECT_EQ(::tcgetattr(slave, &mode), 0);
    return (mode.c_lflag & ECHO) != 0;
  }
  int master = -1;
  int slave = -1;
};

TEST(TerminalTest, ReadLineStopsAtTheLineFeedAndDropsCarriageReturn) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The final text has no line feed. With the write end closed it still comes back as a line, and
  // only the read after it gives ErrEndOfInput.
  const std::string input = "first\r\nsecond\n\nlast";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), ssize_t(input.size()));
  ::close(fds[1]);
  const auto ctx = base::Context::Background();
  std::vector<std::string> lines;
  for (;;) {
    auto line = readLine(ctx, fds[0], 64);
    if (!line) {
      EXPECT_TRUE(line.error().same(ErrEndOfInput)) << line.error().message();
      break;
    }
    lines.push_back(*line);
  }
  ::close(fds[0]);
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", "", "last"}));
  EXPECT_FALSE(isTerminal(fds[0]));
}

TEST(TerminalTest, ReadLineRefusesOverlongLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The limit counts text without the line feed: 12345 fits in 5 bytes, while 123456 fails at its
  // sixth.
  ASSERT_EQ(::write(fds[1], "12345\n123456\n", 13), 13);
  const auto ctx = base::Context::Background();
  auto fits = readLine(ctx, fds[0], 5);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(*fits, "12345");
  auto tooLong = readLine(ctx, fds[0], 5);
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().message(), "строка длиннее 5 байт");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(TerminalTest, HiddenLineIsNotEchoedAndEchoComesBack) {
  Pty pty;
  ASSERT_TRUE(isTerminal(pty.slave));
  ASSERT_TRUE(pty.echoOn());
  // Type only once echo is off: switching it off discards input typed before.
  std::thread typist([&] {
    // Waits at most about five seconds, well inside the ten the read is given.
    for (int i = 0; i < 500 && pty.echoOn(); ++i) std::this_thread::sleep_for(10ms);
    pty.type("s3cret-token\n");
  });
  auto line = readHiddenLine(base::WithTimeout(base::Context::Background(), 10s), pty.slave, 4096);
  typist.join();
  ASSERT_TRUE(line.has_value()) << line.error().message();
  EXPECT_EQ(*line, "s3cret-token");
  EXPECT_EQ(pty.shown(100ms).find("s3cret"), std::string::npos);
  EXPECT_TRUE(pty.echoOn());

  // The visible read echoes, which shows the pseudo-terminal would have revealed the token.
  pty.type("visible\n");
  auto shown = readLine(base::Context::Background(), pty.slave, 4096);
  ASSERT_TRUE(shown.has_value());
  EXPECT_NE(pty.shown(500ms).find("visible"), std::string::npos);
}

TEST(TerminalTest, HiddenReadEndsWithItsContextAndRestoresEcho) {
  Pty pty;
  const auto ctx = base::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto line = readHiddenLine(ctx, pty.slave, 4096);
  canceller.join();
  ASSERT_FALSE(line.has_value());
  EXPECT_TRUE(base::is(line.error(), base::Canceled));
  // The cancel comes after about 50 ms and the read looks at its context every 20 ms, so five
  // seconds leaves ample room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(pty.echoOn());
}

TEST(TerminalTest, HiddenReadFailsOnSomethingThatIsNoTerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto line = readHiddenLine(base::Context::Background(), fds[0], 64);
  ASSERT_FALSE(line.has_value());
  // A pipe has no terminal mode, so the call fails before it waits for input. Only the prefix is
  // compared, because the rest is the system's own error text.
  EXPECT_EQ(line.error().message().rfind("tcgetattr: ", 0), 0u);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace quillmar::cli
