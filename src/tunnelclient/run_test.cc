/*
 * Checks the run loop from its option checks up to its reconnections. The first tests call the
 * pure helpers, or Run with options it must refuse before dialling. The later ones script a local
 * WebSocket server by connection number and run the session loop against it, with a stub in place
 * of the target. They judge the loop by its printed lines, the Lost callback and the returned
 * error, so a change of wording or of line order breaks them.
 */
#include "tunnelclient/run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "base/duration.h"
#include "tunnelclient/rejected.h"
#include "tunnelclient/testserver_test.h"

namespace quillmar::tunnelclient {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using WS = websocket::stream<tcp::socket&>;

TEST(RunTest, ParseTarget) {
  struct Case {
    std::string target;
    bool ok;
  };
  // The upper-case scheme and the missing port are accepted; a missing scheme, another scheme or
  // an empty host is not.
  for (const Case& c : std::vector<Case>{
           {"http://localhost:3000", true},
           {"http://localhost", true},
           {"HTTPS://127.0.0.1:8443/base/", true},
           {"localhost:3000", false},
           {"ftp://localhost:21", false},
           {"http://", false},
           {"", false},
       }) {
    auto got = parseTarget(c.target);
    EXPECT_EQ(bool(got), c.ok) << c.target;
    if (!c.ok) {
      EXPECT_EQ(got.error().message(),
                "invalid target \"" + c.target + "\": want http(s)://host:port");
    }
  }
}

TEST(RunTest, UnusableOptionsTryNoSession) {
  std::atomic<int> connections{0};
  TestServer server([&](tcp::socket&) { ++connections; });
  std::vector<std::string> lines;
  Output out = [&](std::string_view l) { lines.emplace_back(l); };
  // Each call has one bad option and one well-formed one, so the error can only come from the
  // check meant.
  base::Error err =
      tunnelclient::Run(base::Context::Background(), out,
                        Options{.Server = "http://127.0.0.1:1", .Target = "localhost:3000"});
  EXPECT_EQ(err.message(), R"(invalid target "localhost:3000": want http(s)://host:port)");
  err = tunnelclient::Run(base::Context::Background(), out,
                          Options{.Server = "127.0.0.1:1", .Target = "http://localhost:3000"});
  EXPECT_EQ(err.message(), R"(invalid server "127.0.0.1:1": want http(s)://host)");
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(connections.load(), 0);
}

TEST(RunTest, PrefixesThatAreNoPathsTryNoSession) {
  std::atomic<int> connections{0};
  TestServer server([&](tcp::socket&) { ++connections; });
  Output out = [](std::string_view) {};
  const std::string target = "http://localhost:3000";
  // The server address is a live one here, so a session tried in spite of the bad prefix would be
  // counted.
  for (const Options& o :
       {Options{.Server = server.url("http"), .Target = target, .Add = "@127.0.0.1:6379"},
        Options{.Server = server.url("http"), .Target = target, .Strip = "/a\nb"}}) {
    base::Error err = tunnelclient::Run(base::Context::Background(), out, o);
    EXPECT_TRUE(
        err.message().ends_with(R"(: a path must start with "/" and hold no control characters)"))
        << err.message();
  }
  EXPECT_EQ(connections.load(), 0);
}

TEST(RunTest, JitterAndRestartDelayStayInTheirRanges) {
  // Both start outside the range on the wrong side, so the first draw replaces them.
  base::Duration lo = 10s, hi = 0s;
  for (int i = 0; i < 2000; ++i) {
    base::Duration d = jitter(1s);
    lo = std::min(lo, d);
    hi = std::max(hi, d);
    base::Duration r = restartDelay();
    ASSERT_GE(r, 0s);
    // Holds only while the configured restart jitter is at most 300 ms.
    ASSERT_LE(r, 300ms);
  }
  EXPECT_GE(lo, 800ms);
  EXPECT_LE(hi, 1200ms);
  // Actually random: the draws spread over most of the range.
  EXPECT_LT(lo, 850ms);
  // Each outer 50 ms is an eighth of the 400 ms range, so 2000 draws practically cannot all miss
  // it.
  EXPECT_GT(hi, 1150ms);
  EXPECT_EQ(jitter(0s), 0s);
}

const Deliverer kNoTarget{
    [](const base::Context&, const Options&, const wire::Frame& r, Answered answered) {
      answered(wire::Frame{.Type = "response", .DeliveryID = r.DeliveryID, .Status = 204});
    },
    [](const Output&, base::Duration, const wire::Frame&, const wire::Frame&) {}, nullptr};

// Opens a session (hello, welcome) on a raw connection and returns the stream's owner.
void welcome(WS& ws) {
  acceptWS(ws, "quillmar.tunnel.v1");
  beast::flat_buffer buf;
  // Waits for the hello, whose content is not checked; the welcome must not go out before it.
  ws.read(buf);
  ws.write(asio::buffer(std::string(R"({"type":"welcome"})")));
}

// Discards what the client sends until a read fails, which tells that the connection has ended.
void holdUntilGone(WS& ws) {
  beast::flat_buffer buf;
  boost::system::error_code ec;
  while (!ec) ws.read(buf, ec);
}

// The delay is the last word of a loss line: "... 1.2s" and its line feed give 1.2 s. The line
// must not be empty. Text that is no duration gives -1 ns, which fails the callers' lower bounds.
base::Duration printedDelay(const std::string& line) {
  std::string_view l = line;
  l.remove_prefix(l.rfind(' ') + 1);
  l.remove_suffix(1);  // line feed
  auto d = base::parseDuration(l);
  return d ? *d : base::Duration(-1);
}

TEST(RunTest, BackOffDoublesAndStartsOverAfterAnOpenSession) {
  std::atomic<int> n{0};
  TestServer server([&](tcp::socket& s) {
    int i = n++;
    // Status 500 is neither 401 nor 403, so the client sees a failed connect and no rejection.
    if (i < 3) return refuseHTTP(s, http::status::internal_server_error, "busy");
    WS ws(s);
    welcome(ws);
    // This reason is neither the restart notice nor in the fatal list, so the loop must reconnect
    // with back-off.
    if (i == 3)
      ws.write(asio::buffer(std::string(R"({"type":"bye","reason":"tunnel.sessions.exhausted"})")));
    holdUntilGone(ws);
  });
  OutputLines lines;
  // Filled on the run's thread and read only after run.get(), so it needs no lock.
  std::vector<std::string> lost;
  Options options{.Server = "http://127.0.0.1:" + std::to_string(server.port()),
                  .Endpoint = "ep",
                  .Target = "http://localhost:3000"};
  options.Events.Lost = [&](const base::Error& e) { lost.push_back(e.message()); };
  base::Context ctx = base::WithCancel(base::Context::Background());
  auto run = std::async(std::launch::async, [&] {
    return runSessions(ctx, lines.output(), "ws://127.0.0.1:" + std::to_string(server.port()),
                       kNoTarget, options);
  });

  // Three losses, an opening, a loss and an opening; the waits of about 1, 2, 4 and 1 s add up to
  // some 8 s.
  std::vector<std::string> got = lines.waitFor(6);
  // Must precede run.get(): the last session stays open, so only this ends the loop.
  ctx.cancel();
  EXPECT_FALSE(run.get());
  ASSERT_GE(got.size(), 6u);
  const std::string refused =
      "соединение потеряно (connect: websocket upgrade refused: status 500), переподключение "
      "через ";
  struct Want {
    base::Duration base;
  };
  std::vector<Want> wants{{1s}, {2s}, {4s}};
  for (size_t i = 0; i < wants.size(); ++i) {
    EXPECT_TRUE(got[i].starts_with(refused)) << got[i];
    // The printed delay is rounded to tenths of a second, and so are the bounds (3.2 and 4.8 s for
    // 4 s), so rounding cannot push it outside.
    base::Duration d = printedDelay(got[i]);
    EXPECT_GE(d, wants[i].base * 8 / 10) << got[i];
    EXPECT_LE(d, wants[i].base * 12 / 10) << got[i];
  }
  EXPECT_EQ(got[3], "туннель открыт: ep → http://localhost:3000\n");
  // A retried rejection; the session had been open, so the series starts again at about 1 s.
  EXPECT_TRUE(got[4].starts_with(
      "соединение потеряно (tunnel rejected: tunnel.sessions.exhausted), переподключение через "))
      << got[4];
  // Without the reset the base would have doubled to 8 s and the delay would be at least 6.4 s.
  EXPECT_GE(printedDelay(got[4]), 800ms) << got[4];
  EXPECT_LE(printedDelay(got[4]), 1200ms) << got[4];
  EXPECT_EQ(got[5], "туннель открыт: ep → http://localhost:3000\n");
  // Three refusals and the bye; the end by cancellation is not reported as a loss.
  EXPECT_EQ(lost.size(), 4u);
}

TEST(RunTest, FatalRejectionEndsTheRunAndRestartReconnectsAtOnce) {
  std::atomic<int> n{0};
  TestServer server([&](tcp::socket& s) {
    int i = n++;
    WS ws(s);
    welcome(ws);
    if (i == 0) ws.write(asio::buffer(std::string(R"({"type":"bye","reason":"server.restart"})")));
    // An error frame without a delivery id concerns the whole session, and this reason is in the
    // fatal list.
    if (i == 1)
      ws.write(asio::buffer(std::string(R"({"type":"error","reason":"endpoint.not_found"})")));
    holdUntilGone(ws);
  });
  OutputLines lines;
  // A plain int will do, as runSessions calls Lost on the thread that called it, which is this
  // one.
  int lostCalls = 0;
  Options options{.Endpoint = "ep", .Target = "http://localhost:3000"};
  options.Events.Lost = [&](const base::Error&) { ++lostCalls; };
  // Connection 0 restarts, connection 1 is ended with a fatal reason while the first one drains.
  auto start = base::Clock::now();
  base::Error err =
      runSessions(base::Context::Background(), lines.output(),
                  "ws://127.0.0.1:" + std::to_string(server.port()), kNoTarget, options);
  // The drained connection would otherwise last until idle for the delivery limit; the loop's
  // return cancels it.
  EXPECT_LT(base::Clock::now() - start, 5s);
  const auto* rejected = base::as<RejectedError>(err);
  ASSERT_NE(rejected, nullptr) << err.message();
  EXPECT_EQ(rejected->Reason, "endpoint.not_found");
  // Set for an error frame on a running session; a bye leaves it false.
  EXPECT_TRUE(rejected->Closed);
  EXPECT_EQ(lines.waitFor(0),
            (std::vector<std::string>{"туннель открыт: ep → http://localhost:3000\n",
                                      "сервер перезапускается — переподключение\n",
                                      "туннель открыт: ep → http://localhost:3000\n"}));
  // Only the restart counts, as a fatal end returns before Lost is called and before a loss line
  // is printed.
  EXPECT_EQ(lostCalls, 1);
}

}  // namespace
}  // namespace quillmar::tunnelclient
