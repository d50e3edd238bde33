/*
 * Runs real sessions against a WebSocket service on loopback, and calls the keep-alive task and
 * the body parser directly. In a session test, a script plays the service on the connection's own
 * thread while a fake local target answers deliveries, at once or when told to. The test thread
 * then checks how the session ended, what was printed and which deliveries were logged. Promises
 * carry what the script saw back to the test and, where order matters, hold the script until the
 * test has reached a given point. Objects that a script or target callback captures are declared
 * early enough to outlive the threads using them.
 */
#include "tunnelclient/session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <optional>
#include <thread>

#include "tunnelclient/rejected.h"
#include "tunnelclient/testserver_test.h"

namespace quillmar::tunnelclient {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using WS = websocket::stream<tcp::socket&>;

// The pong wait is short for the whole binary (see conn_test.cc), so that a missed pong is
// noticed quickly in the keep-alive test.

void sendText(WS& ws, const std::string& text) {
  // The message type is a setting of the stream, so it has to be chosen before the write.
  ws.text(true);
  ws.write(asio::buffer(text));
}

// The next frame from the client, or nothing once the connection is gone.
std::optional<wire::Frame> receive(WS& ws) {
  beast::flat_buffer buf;
  boost::system::error_code ec;
  ws.read(buf, ec);
  // A dropped connection, a close frame and an undecodable frame all come back as nothing, so a
  // caller cannot tell them apart.
  if (ec) return std::nullopt;
  auto f = wire::Decode(beast::buffers_to_string(buf.data()));
  if (!f) return std::nullopt;
  return *f;
}

// Reads until the client goes away; the close the client sent, if any.
std::pair<int, std::string> waitForEnd(WS& ws) {
  // Data frames are read and thrown away. Reading is also what makes Beast answer pings and close
  // frames, so a script that ends here stays a well-behaved peer. If the connection drops without
  // a close frame, the code is 0 and the reason empty.
  for (;;) {
    beast::flat_buffer buf;
    boost::system::error_code ec;
    ws.read(buf, ec);
    // A close frame counts even when the reply to it could not be sent any more.
    if (ec) return {ws.reason().code, std::string(ws.reason().reason.c_str())};
  }
}

// A tunnel service on loopback: every connection is upgraded, its hello read and answered with
// `welcome`, then handed to `script` with the connection's number (0, 1, ...).
class Service {
 public:
  Service(std::string welcome, std::function<void(WS&, int)> script)
      : welcome_(std::move(welcome)),
        script_(std::move(script)),
        server_([this](tcp::socket& s) { handle(s); }) {}
  std::string url() const { return server_.url(); }

 private:
  // Runs on the connection's own thread. The stream only borrows the socket, so a script that
  // returns without closing leaves the TCP connection open until the server stops. A failed write
  // throws, and TestServer's worker swallows it.
  void handle(tcp::socket& s) {
    WS ws(s);
    acceptWS(ws, "quillmar.tunnel.v1");
    // Without a readable hello there is no welcome and no script, and the connection does not use
    // up a number.
    if (!receive(ws)) return;
    sendText(ws, welcome_);
    script_(ws, connections_++);
  }
  std::string welcome_;
  std::function<void(WS&, int)> script_;
  // Atomic because connections are handled on separate threads.
  std::atomic<int> connections_{0};
  // Being last also means it is destroyed first: its destructor joins the handler threads while
  // welcome_ and script_ still exist.
  TestServer server_;  // last: it starts serving at once
};

// A local target stand-in: answers 200 with the request's body at once, or, when hanging, once
// released, or with target.cancelled when the delivery's context ends first. Log lines read
// "<id> <status or reason>".
class FakeTarget {
 public:
  explicit FakeTarget(bool hang = false) : hang_(hang) {}

  // The callbacks keep a plain pointer to this target, so it must outlive the session and any
  // drain that goes on serving.
  Deliverer deliverer() {
    return {
        [this](const base::Context& ctx, const Options& options, const wire::Frame& req,
               Answered answered) { forward(ctx, options, req, std::move(answered)); },
        [this](const Output&, base::Duration, const wire::Frame& req, const wire::Frame& answer) {
          // Deliveries can finish on different threads, so the log is written under the lock. A
          // finished delivery reads "d1 200", a cancelled one "d1 target.cancelled".
          std::lock_guard lock(mu_);
          logged_.push_back(
              req.DeliveryID + " " +
              (answer.Type == "error" ? answer.Reason : std::to_string(answer.Status)));
        },
        nullptr};
  }
  // Answers the oldest hanging delivery.
  void release() {
    // The delivery is taken out under the lock but answered after it is let go. The answer runs
    // the session's code, and if that logged on this thread it would lock mu_ a second time and
    // hang.
    std::shared_ptr<Pending> oldest;
    {
      std::lock_guard lock(mu_);
      // Cancelled deliveries stay in the queue, so the oldest may already have its answer;
      // releasing it then does nothing.
      if (hanging_.empty()) return;
      oldest = hanging_.front();
      hanging_.pop_front();
    }
    oldest->answer(ok(oldest->request));
  }
  // Waits (bounded) until `n` deliveries have started; the number started.
  int waitStarted(int n, base::Duration limit = 5s) {
    // On a timeout the count so far is returned, not an error. That lets a test also show that
    // nothing more starts: waiting for 33 while 32 run takes the whole limit and returns 32.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return started_ >= n; });
    return started_;
  }
  std::vector<std::string> logged() {
    std::lock_guard lock(mu_);
    return logged_;
  }
  std::vector<base::Duration> limits() {
    std::lock_guard lock(mu_);
    return limits_;
  }

 private:
  // A delivery waiting for its answer, which it gets once: released or cancelled.
  struct Pending {
    // A copy, because a hanging delivery is answered after forward has returned.
    wire::Frame request;
    Answered answered;
    std::atomic<bool> done{false};
    base::Registration cancelled;

    void answer(wire::Frame frame) {
      // Release and cancellation may race on different threads. The exchange lets just the first
      // of them through; the other finds done already set.
      if (!done.exchange(true)) answered(std::move(frame));
    }
  };

  static wire::Frame ok(const wire::Frame& req) {
    return {.Type = "response", .DeliveryID = req.DeliveryID, .Body = req.Body, .Status = 200};
  }

  void forward(const base::Context& ctx, const Options& options, const wire::Frame& req,
               Answered answered) {
    auto pending = std::make_shared<Pending>(req, std::move(answered));
    {
      // The start is recorded before the delivery is answered, so a test that has seen the answer
      // also sees the count and the limit.
      std::lock_guard lock(mu_);
      ++started_;
      limits_.push_back(options.TargetTimeout);
      if (hang_) hanging_.push_back(pending);
      cv_.notify_all();
    }
    if (!hang_) {
      pending->answer(ok(req));
      return;
    }
    // The callback holds a weak pointer, so a context that outlives the delivery does not keep it
    // alive. Once the delivery is gone there is nothing left to answer.
    pending->cancelled = ctx.onDone([weak = std::weak_ptr(pending)] {
      if (auto p = weak.lock()) {
        p->answer(wire::Frame{.Type = "error",
                              .DeliveryID = p->request.DeliveryID,
                              .Reason = "target.cancelled",
                              .Message = "context canceled"});
      }
    });
  }

  // Set once in the constructor, so it is read without the lock; mu_ guards the counters and lists
  // below.
  bool hang_;
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  std::deque<std::shared_ptr<Pending>> hanging_;
  std::vector<std::string> logged_;
  std::vector<base::Duration> limits_;
};

std::string wsURL(const Service& s) { return s.url(); }

// Tests that need a time limit, a ping interval or event callbacks change their own copy.
const Options kOptions{.Token = "tok", .Endpoint = "ep", .Target = "http://localhost:3000"};

// A refusal before the upgrade is a rejection for 401 and 403 alone. The 404 case also carries a
// reason in its body and must still be a plain connect error: the status decides, not the body.
TEST(SessionTest, RefusedConnectionRequests) {
  struct Case {
    std::string name;
    http::status status;
    std::string body, wantReason, wantPrefix;
  };
  for (const Case& c : std::vector<Case>{
           {"403 with reason", http::status::forbidden, R"({"reason":"tunnel.disabled"})",
            "tunnel.disabled", ""},
           {"401 not JSON", http::status::unauthorized, "nope", "auth.invalid_token", ""},
           {"403 empty reason", http::status::forbidden, R"({"reason":""})", "auth.invalid_token",
            ""},
           {"404", http::status::not_found, R"({"reason":"endpoint.not_found"})", "", "connect: "},
           {"500", http::status::internal_server_error, "", "", "connect: "},
       }) {
    TestServer server([&](tcp::socket& s) { refuseHTTP(s, c.status, c.body); });
    FakeTarget target;
    OutputLines lines;
    SessionEnd end = connectAndServe(base::Context::Background(), lines.output(), server.url(),
                                     target.deliverer(), kOptions);
    EXPECT_FALSE(end.connected) << c.name;
    const auto* rejected = base::as<RejectedError>(end.err);
    // An empty wantReason means the failure must not be a rejection, and the error text is checked
    // instead.
    if (c.wantReason.empty()) {
      EXPECT_EQ(rejected, nullptr) << c.name;
      EXPECT_TRUE(end.err.message().starts_with(c.wantPrefix))
          << c.name << ": " << end.err.message();
    } else {
      ASSERT_NE(rejected, nullptr) << c.name << ": " << end.err.message();
      EXPECT_EQ(rejected->Reason, c.wantReason) << c.name;
      // Closed stays false for a refused request, unlike a 1008 close or a service error on an
      // open connection.
      EXPECT_FALSE(rejected->Closed) << c.name;
    }
    EXPECT_TRUE(lines.get().empty()) << c.name;
  }
}

TEST(SessionTest, HowTheServiceEndsASession) {
  struct Case {
    std::string name;
    std::vector<std::string> frames;
    int closeCode;  // 0: no close frame
    std::string closeReason;
    std::string wantReason;  // a rejection with this reason, unless empty
    bool wantClosed;
    std::string wantPrefix;  // otherwise the error's text begins with this
  };
  // In the third case the first four frames must be passed over: an error that names a delivery,
  // an error with neither delivery_id nor reason, a second welcome and an unknown type. The fifth
  // ends the session. In the last case status is a string where a number belongs, so decoding
  // fails.
  for (const Case& c : std::vector<Case>{
           {"bye with a reason",
            {R"({"type":"bye","reason":"account.banned"})"},
            0,
            "",
            "account.banned",
            false,
            ""},
           {"bye without reason", {R"({"type":"bye"})"}, 0, "", "server.bye", false, ""},
           {"service error after ignored frames",
            {R"({"type":"error","delivery_id":"d1","reason":"target.timeout"})",
             R"({"type":"error"})", R"({"type":"welcome"})", R"({"type":"mystery"})",
             R"({"type":"error","reason":"endpoint.forbidden"})"},
            0,
            "",
            "endpoint.forbidden",
            true,
            ""},
           {"close 1008", {}, 1008, "account.banned", "account.banned", true, ""},
           {"close 1001 restart", {}, 1001, "server.restart", "", false, "tunnel: server restart"},
           {"close 1001 other", {}, 1001, "maintenance", "", false, "read frame: "},
           {"close 1008 without reason", {}, 1008, "", "", false, "read frame: "},
           {"undecodable frame",
            {R"({"type":"request","status":"x"})"},
            0,
            "",
            "",
            false,
            "decode frame: "},
       }) {
    Service service(R"({"type":"welcome"})", [&](WS& ws, int) {
      // With closeCode 0 the service closes nothing and just reads on, so the end has to come from
      // how the client handles the frames.
      for (const std::string& f : c.frames) sendText(ws, f);
      if (c.closeCode != 0)
        ws.close(websocket::close_reason(static_cast<websocket::close_code>(c.closeCode),
                                         c.closeReason));
      waitForEnd(ws);
    });
    FakeTarget target;
    OutputLines lines;
    SessionEnd end = connectAndServe(base::Context::Background(), lines.output(), wsURL(service),
                                     target.deliverer(), kOptions);
    EXPECT_TRUE(end.connected) << c.name;
    // Even the 1001 "server.restart" close leaves no drain, since that connection is already over.
    // A "bye" with the same reason keeps it open and does leave one.
    EXPECT_FALSE(end.drain.task.joinable()) << c.name;
    const auto* rejected = base::as<RejectedError>(end.err);
    if (!c.wantReason.empty()) {
      ASSERT_NE(rejected, nullptr) << c.name << ": " << end.err.message();
      EXPECT_EQ(rejected->Reason, c.wantReason) << c.name;
      EXPECT_EQ(rejected->Closed, c.wantClosed) << c.name;
    } else {
      EXPECT_EQ(rejected, nullptr) << c.name << ": " << end.err.message();
      EXPECT_TRUE(end.err.message().starts_with(c.wantPrefix))
          << c.name << ": " << end.err.message();
    }
    // Checked both ways: the restart case must be errServerRestart, and no other case may be.
    EXPECT_EQ(c.wantPrefix == "tunnel: server restart", base::is(end.err, errServerRestart))
        << c.name;
  }
}

TEST(SessionTest, OpenSessionAnnouncesItselfAndLimitsDeliveries) {
  struct Case {
    std::string name, welcome;
    base::Duration option, want;
  };
  // The limit stays below the time the service waits: 10 s gives 8 s, and 1 s gives 500 ms. A
  // welcome without a wait gives 28 s. A caller's 3 s stands even though the service waits just 1
  // s.
  for (const Case& c : std::vector<Case>{
           {"service waits 1 s", R"({"type":"welcome","deliver_timeout_sec":1})", 0s, 500ms},
           {"service says nothing", R"({"type":"welcome"})", 0s, 28s},
           {"service waits 10 s", R"({"type":"welcome","deliver_timeout_sec":10})", 0s, 8s},
           {"caller's limit wins", R"({"type":"welcome","deliver_timeout_sec":1})", 3s, 3s},
       }) {
    std::promise<std::optional<wire::Frame>> answer;
    Service service(c.welcome, [&](WS& ws, int) {
      sendText(
          ws,
          R"({"type":"request","delivery_id":"d1","method":"POST","path":"/hook","query":"x=1","body":"aGk="})");
      // The answer is read before "bye" is sent, so the delivery is not cancelled by the end of
      // the session.
      answer.set_value(receive(ws));
      sendText(ws, R"({"type":"bye","reason":"done"})");
      waitForEnd(ws);
    });
    FakeTarget target;
    OutputLines lines;
    // These need no lock: there is one delivery, and serve waits for running deliveries before
    // connectAndServe returns.
    int connected = 0;
    std::vector<Delivery> delivered;
    Options options = kOptions;
    options.TargetTimeout = c.option;
    options.Events.Connected = [&] { ++connected; };
    options.Events.Delivered = [&](const Delivery& d) { delivered.push_back(d); };
    SessionEnd end = connectAndServe(base::Context::Background(), lines.output(), wsURL(service),
                                     target.deliverer(), options);
    EXPECT_TRUE(end.connected) << c.name;
    EXPECT_EQ(end.err.message(), "tunnel rejected: done") << c.name;
    EXPECT_EQ(lines.get(), std::vector<std::string>{"туннель открыт: ep → http://localhost:3000\n"})
        << c.name;
    EXPECT_EQ(connected, 1) << c.name;
    EXPECT_EQ(target.limits(), std::vector<base::Duration>{c.want}) << c.name;
    std::optional<wire::Frame> got = answer.get_future().get();
    ASSERT_TRUE(got) << c.name;
    // The body is base64 on the wire. The target echoes the decoded bytes and receive decodes them
    // again, so the comparison sees "hi".
    EXPECT_EQ(*got,
              (wire::Frame{.Type = "response", .DeliveryID = "d1", .Body = "hi", .Status = 200}))
        << c.name;
    ASSERT_EQ(delivered.size(), 1u) << c.name;
    EXPECT_EQ(delivered[0].ID, "d1");
    EXPECT_EQ(delivered[0].Method, "POST");
    // The event joins path and query with "?", though the request frame carries them apart.
    EXPECT_EQ(delivered[0].Path, "/hook?x=1");
    EXPECT_EQ(delivered[0].Status, 200);
    EXPECT_EQ(target.logged(), std::vector<std::string>{"d1 200"}) << c.name;
  }
}

TEST(SessionTest, RestartNoticeLeavesTheOldConnectionServing) {
  // Holds the script until connectAndServe has returned, so the late request is surely served by
  // the drain.
  std::promise<void> returned;
  std::promise<std::optional<wire::Frame>> answer;
  Service service(R"({"type":"welcome"})", [&](WS& ws, int) {
    sendText(ws, R"({"type":"bye","reason":"server.restart"})");
    // The wait is bounded because a failed assertion below skips set_value, and the service's
    // destructor would then wait for this thread forever.
    returned.get_future().wait_for(5s);
    // A second notice changes nothing; deliveries still arriving here are served here.
    sendText(ws, R"({"type":"bye","reason":"server.restart"})");
    sendText(ws, R"({"type":"request","delivery_id":"late","method":"GET","path":"/"})");
    answer.set_value(receive(ws));
    // Closing ends the drain, so the join below need not wait for the idle limit.
    ws.close(websocket::close_code::normal);
    waitForEnd(ws);
  });
  FakeTarget target;
  OutputLines lines;
  SessionEnd end = connectAndServe(base::Context::Background(), lines.output(), wsURL(service),
                                   target.deliverer(), kOptions);
  EXPECT_TRUE(end.connected);
  EXPECT_TRUE(base::is(end.err, errServerRestart)) << end.err.message();
  ASSERT_TRUE(end.drain.task.joinable());
  returned.set_value();
  std::optional<wire::Frame> got = answer.get_future().get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->DeliveryID, "late");
  EXPECT_EQ(got->Status, 200);
  // The log and the finished flag are read after the join, because the answer can reach the
  // service before the drain has written its log line.
  end.drain.task.join();
  EXPECT_TRUE(end.drain.finished->load());
  EXPECT_EQ(target.logged(), std::vector<std::string>{"late 200"});
}

TEST(SessionTest, ThirtyThirdDeliveryWaitsForAFreeSlotAndStopCancelsTheRest) {
  std::promise<std::pair<int, std::string>> closed;
  Service service(R"({"type":"welcome"})", [&](WS& ws, int) {
    // The 33 requests are written without reading any answer, so one more is waiting than there
    // are slots.
    for (int i = 0; i < 33; ++i) {
      sendText(ws,
               R"({"type":"request","delivery_id":"d)" + std::to_string(i) + R"(","path":"/"})");
    }
    closed.set_value(waitForEnd(ws));
  });
  FakeTarget target(/*hang=*/true);
  OutputLines lines;
  std::atomic<int> delivered{0};
  Options options = kOptions;
  options.Events.Delivered = [&](const Delivery&) { ++delivered; };
  base::Context run = base::WithCancel(base::Context::Background());
  // connectAndServe blocks until the session ends, so it runs on another thread while this one
  // releases and cancels.
  std::future<SessionEnd> session = std::async(std::launch::async, [&] {
    return connectAndServe(run, lines.output(), wsURL(service), target.deliverer(), options);
  });
  EXPECT_EQ(target.waitStarted(32), 32);
  // All slots busy: the 33rd frame stays unread however long we wait.
  EXPECT_EQ(target.waitStarted(33, 300ms), 32);
  // One answer frees one slot, which lets the loop read the 33rd frame.
  target.release();
  EXPECT_EQ(target.waitStarted(33), 33);

  run.cancel();
  SessionEnd end = session.get();
  EXPECT_TRUE(end.connected);
  std::vector<std::string> logged = target.logged();
  // The session returns after its deliveries have finished, so the log is complete: 1 released
  // with 200 and 33 - 1 = 32 cancelled. Cancelled deliveries count as delivered events too.
  ASSERT_EQ(logged.size(), 33u);
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                          [](const std::string& l) { return l.ends_with(" target.cancelled"); }),
            32);
  EXPECT_EQ(delivered.load(), 33);
  auto [code, reason] = closed.get_future().get();
  EXPECT_EQ(code, 1000);
  EXPECT_EQ(reason, "client shutdown");
}

TEST(SessionTest, KeepAliveFollowsTheServiceAndAMissedPongEndsTheSession) {
  // ping_sec from the welcome: two pings within a few seconds, where the default would be 20 s.
  std::promise<void> twoPings;
  Service pinged(R"({"type":"welcome","ping_sec":1})", [&](WS& ws, int) {
    int pings = 0;
    // Beast calls this from inside a read, so pings are seen while waitForEnd runs. The test for
    // exactly 2 matters: setting the promise again on a third ping would throw.
    ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping && ++pings == 2) twoPings.set_value();
    });
    waitForEnd(ws);
  });
  FakeTarget target;
  OutputLines lines;
  base::Context run = base::WithCancel(base::Context::Background());
  std::future<SessionEnd> session = std::async(std::launch::async, [&] {
    return connectAndServe(run, lines.output(), wsURL(pinged), target.deliverer(), kOptions);
  });
  // With a 1 s interval the second ping is due after about 2 s, well inside the wait; at the
  // default interval not even the first would arrive.
  EXPECT_EQ(twoPings.get_future().wait_for(5s), std::future_status::ready);
  run.cancel();
  session.get();

  // A service that stops reading never answers the ping: the connection is dropped.
  Service silent(R"({"type":"welcome"})", [&](WS& ws, int) {
    // Reads raw bytes from the socket beneath the WebSocket stream. Pings are taken in but Beast
    // never sees them, so no pong goes out. The loop ends when the client drops the connection.
    std::array<char, 512> sink;
    boost::system::error_code ec;
    while (!ec) ws.next_layer().read_some(asio::buffer(sink), ec);
  });
  Options options = kOptions;
  options.PingEvery = 100ms;
  SessionEnd end = connectAndServe(base::Context::Background(), lines.output(), wsURL(silent),
                                   target.deliverer(), options);
  EXPECT_TRUE(end.connected);
  // The failed ping is not reported itself: it drops the connection, and the pending read then
  // fails and supplies the error.
  EXPECT_TRUE(end.err.message().starts_with("read frame: ")) << end.err.message();
}

TEST(SessionTest, KeepAliveStopsAtTheFirstFailedPing) {
  int pings = 0, failures = 0;
  // keepAlive works on the calling thread and returns when it ends, so plain counters will do.
  // Pings 1 and 2 return an empty error, which means success; ping 3 fails and there is no fourth.
  keepAlive(
      base::Context::Background(), 5ms, 1s,
      [&](const base::Context& ctx) {
        // The parent context has no deadline, so this one comes from the 1 s limit.
        EXPECT_TRUE(ctx.deadline().has_value());
        return ++pings == 3 ? base::Error::New("no pong") : base::Error();
      },
      [&] { ++failures; });
  EXPECT_EQ(pings, 3);
  EXPECT_EQ(failures, 1);

  // A context that has already ended is a normal stop: onFailure must not run, even though this
  // ping would fail, and the count stays at 1.
  base::Context ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  keepAlive(
      ended, 5ms, 1s, [&](const base::Context&) { return base::Error::New("no pong"); },
      [&] { ++failures; });
  EXPECT_EQ(failures, 1);
}

TEST(SessionTest, ReasonFromBody) {
  struct Case {
    std::string body, want;
  };
  // The member name matches in any case, as "REASON" shows. An empty or non-string reason, a
  // top-level array, text that is not JSON and JSON missing its closing brace all give the
  // fallback.
  for (const Case& c : std::vector<Case>{
           {"", "fallback"},
           {R"({"reason":"tunnel.disabled","message":"x"})", "tunnel.disabled"},
           {R"({"REASON":"tunnel.disabled"})", "tunnel.disabled"},
           {R"({"reason":""})", "fallback"},
           {R"({"reason":5})", "fallback"},
           {R"(["reason"])", "fallback"},
           {"<html>forbidden</html>", "fallback"},
           {R"({"reason":"x")", "fallback"},
       }) {
    EXPECT_EQ(reasonFromBody(c.body, "fallback"), c.want) << c.body;
  }
}

}  // namespace
}  // namespace quillmar::tunnelclient
