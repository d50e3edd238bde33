// The client against a hostile service and a hostile assistant: paths, queries and headers that
// would move a request to another host or port, or add header lines, reach no target through
// `tunnel`, `tail --forward`, `replay`, `replay_request` or `start_tunnel`.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <thread>

#include "history_sandbox.h"
#include "mcp_session.h"

namespace quillmar::testsupport {
namespace {

namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// JSON text of a string (enough for the texts of these tests: quotes, backslashes and controls).
std::string jsonString(std::string_view text) {
  std::string out = "\"";
  // Bytes are read as unsigned so that UTF-8 bytes from 0x80 up fail the `c < 0x20` test and pass
  // through unchanged; as a signed char they would be negative and get escaped.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// One request as a hostile service hands it over: in a tunnel frame or as a stored record.
struct HostileRequest {
  std::string name;
  std::string path;
  // The defaults are harmless, so a case that names only a path is hostile in its path alone, and
  // a refusal can be put down to that one part.
  std::string query = "";
  std::string headerName = "X-Case";
  std::string headerValue = "1";

  std::string headersJSON() const {
    return R"([{"name":)" + jsonString(headerName) + R"(,"value":)" + jsonString(headerValue) +
           "}]";
  }
  // The tunnel form: the number becomes the delivery id, 3 giving "d3", by which
  // expectEveryDeliveryRefused finds the answer again. Hostile text goes through jsonString, so
  // the frame stays valid JSON and the client meets the line break only after parsing.
  std::string frame(int delivery) const {
    return R"({"type":"request","delivery_id":"d)" + std::to_string(delivery) +
           R"(","method":"POST","path":)" + jsonString(path) + R"(,"query":)" + jsonString(query) +
           R"(,"headers":)" + headersJSON() + "}";
  }
  // The stored form of the same request: a numeric id instead of a delivery id, and the query
  // under "query_raw".
  std::string record(int id) const {
    return R"({"id":)" + std::to_string(id) + R"(,"method":"POST","path":)" + jsonString(path) +
           R"(,"query_raw":)" + jsonString(query) + R"(,"headers":)" + headersJSON() + "}";
  }
};

// Every way a service could try to send a request somewhere else; `other` is a listening local
// port that must never see a request.
std::vector<HostileRequest> hostileRequests(int other) {
  std::string elsewhere = "127.0.0.1:" + std::to_string(other);
  return {
      {"path naming another port", "@" + elsewhere + "/x"},
      {"path naming another host", "@evil.example/y"},
      {"path without a leading slash", "x"},
      {"path with a line break", "/x\r\nInjected: 1"},
      {"query with a fragment naming another port", "/x", "a=1#@" + elsewhere},
      {"header value with a line break", "/x", "", "X-A", "a\r\nInjected: 1"},
      {"header name with a line break", "/x", "", "X-A: 1\r\nInjected", "1"},
  };
}

// A tunnel service that welcomes every connection and hands the first one the given request
// frames; it keeps the answers that come back.
class HostileTunnel {
 public:
  // The acceptor listens before the thread starts, so origin() has its port and clients can
  // connect as soon as the constructor returns.
  explicit HostileTunnel(std::vector<std::string> frames) : frames_(std::move(frames)) {
    acceptor_.open(tcp::v4());
    // Port 0 lets the system pick a free port, which origin() reads back from the acceptor.
    acceptor_.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listener makes a blocked accept fail, which ends serve(); the join has to
  // come before the members that the thread uses are destroyed.
  ~HostileTunnel() {
    stop_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    thread_.join();
  }
  std::string origin() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

  // Waits (bounded) until every frame has its answer; the answers in arrival order.
  std::vector<std::string> answers() {
    std::unique_lock lock(mu_);
    // Gives up after kLimit and returns what has arrived so far, so callers must check the number
    // of answers themselves.
    changed_.wait_for(lock, kLimit, [&] { return answers_.size() >= frames_.size(); });
    return answers_;
  }

 private:
  void serve() {
    while (!stop_) {
      boost::system::error_code ec;
      tcp::socket socket = acceptor_.accept(ec);
      if (ec) return;
      {
        std::lock_guard lock(mu_);
        open_.push_back(socket.native_handle());
      }
      // Blocks until this conversation ends, so connections are served one at a time; a second
      // client waits for its handshake until the first has gone.
      converse(websocket::stream<tcp::socket>(std::move(socket)));
    }
  }
  void converse(websocket::stream<tcp::socket> ws) {
    boost::system::error_code ec;
    // Beast does not choose a subprotocol by itself, so the handshake answer has to name it here.
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(boost::beast::http::field::sec_websocket_protocol, "quillmar.tunnel.v1");
    }));
    ws.accept(ec);
    boost::beast::flat_buffer hello;
    // The comma expression reads the hello only if the handshake succeeded. What the hello says is
    // not looked at; it only has to arrive before the welcome is sent.
    if (ec || (ws.read(hello, ec), ec)) return;
    ws.text(true);
    ws.write(
        boost::asio::buffer(std::string(R"({"type":"welcome","session_id":"s1","ping_sec":30})")),
        ec);
    // The exchange returns the old value, so just the first connection to get past its hello sees
    // false turned to true. A client that reconnects gets the welcome but no frames, and so cannot
    // answer the same deliveries twice.
    bool first = !served_.exchange(true);
    for (const std::string& frame : first ? frames_ : std::vector<std::string>{}) {
      if (ws.write(boost::asio::buffer(frame), ec), ec) return;
    }
    while (!ec) {
      // A new buffer for each message, because read() appends to what the buffer already holds and
      // two answers would run together.
      boost::beast::flat_buffer answer;
      ws.read(answer, ec);
      if (ec) return;
      // Locked only after the blocking read, so a silent client does not keep answers() from
      // taking the lock.
      std::lock_guard lock(mu_);
      answers_.push_back(boost::beast::buffers_to_string(answer.data()));
      changed_.notify_all();
    }
  }

  std::vector<std::string> frames_;
  // Declared before acceptor_, which is built from it. It is never run, as all socket calls here
  // are synchronous.
  boost::asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::atomic<bool> stop_{false}, served_{false};
  // Guards open_ and answers_, which the serving thread shares with the test's thread; frames_
  // does not change after construction and is read without it.
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<int> open_;
  std::vector<std::string> answers_;
  std::thread thread_;
};

// Numbers the frames from 1 in list order: requests[0] becomes "d1". expectEveryDeliveryRefused
// counts the same way, so both must change together.
std::vector<std::string> framesOf(const std::vector<HostileRequest>& requests) {
  std::vector<std::string> frames;
  for (size_t i = 0; i < requests.size(); ++i)
    frames.push_back(requests[i].frame(static_cast<int>(i + 1)));
  return frames;
}

void expectEveryDeliveryRefused(const std::vector<HostileRequest>& requests,
                                const std::vector<std::string>& answers) {
  // Equal counts, together with finding each id below, mean exactly one answer per delivery. A
  // failed ASSERT leaves only this function; the calling test goes on.
  ASSERT_EQ(answers.size(), requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].name);
    std::string id = "d" + std::to_string(i + 1);
    // Looked up by id, so the answers may come in any order. The closing quote in the pattern
    // keeps "d1" from matching "d10".
    auto answer = std::find_if(answers.begin(), answers.end(), [&](const std::string& a) {
      return a.find(R"("delivery_id":")" + id + "\"") != std::string::npos;
    });
    ASSERT_NE(answer, answers.end());
    EXPECT_TRUE(answer->starts_with(R"({"type":"error","delivery_id":")" + id +
                                    R"(","reason":"target.bad_request","message":)"))
        << *answer;
  }
}

// Two recording targets: target_ is the one the client is told to use, elsewhere_ the one the
// hostile requests point at. GoogleTest builds a new fixture for each test, so both start with no
// recorded heads.
class Hostile : public ::testing::Test {
 protected:
  RecordingTarget target_;
  RecordingTarget elsewhere_;
  // Must stay below elsewhere_: members are initialised in declaration order, and this one needs
  // its port.
  std::vector<HostileRequest> requests_ = hostileRequests(elsewhere_.port());

  void expectNothingReachedAnyTarget() {
    // The message after << is evaluated only when the check fails, that is when there is a first
    // head to show.
    EXPECT_TRUE(target_.heads().empty()) << target_.heads()[0];
    EXPECT_TRUE(elsewhere_.heads().empty()) << elsewhere_.heads()[0];
  }
};

TEST_F(Hostile, TunnelFramesReachNoTarget) {
  HostileTunnel service(framesOf(requests_));
  HistorySandbox home;
  auto tunnel = home.start({"tunnel", "--endpoint", "ep", "--target", target_.origin()},
                           {{"QUILLMAR_SERVER", service.origin()}});
  // Waits for the answers before the interrupt, so the client is not stopped while deliveries are
  // still open.
  expectEveryDeliveryRefused(requests_, service.answers());
  tunnel->interrupt();
  RunResult r = tunnel->wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // One delivery line each, its outside text made terminal-safe: no line of its own for the
  // injected header, whatever the path held.
  size_t refused = 0;
  for (const std::string& line : lines(r.out))
    refused += line.find(" → target.bad_request (") != std::string::npos;
  EXPECT_EQ(refused, requests_.size()) << r.out;
  EXPECT_EQ(r.out.find("\nInjected"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
  // Checked after the client has exited, when it can send nothing more.
  expectNothingReachedAnyTarget();
}

TEST_F(Hostile, StartTunnelFramesReachNoTarget) {
  HostileTunnel service(framesOf(requests_));
  HistorySandbox home;
  // The target's own port is passed to --allow, and the tunnel must connect, so what is refused
  // afterwards is the frames and not the target.
  Session mcp(home, {"--allow", std::to_string(target_.port())},
              {{"QUILLMAR_SERVER", service.origin()}});
  std::string started =
      mcp.call("start_tunnel", R"({"endpoint":"ep","target":")" + target_.origin() + "\"}");
  EXPECT_NE(started.find(R"("state":"connected")"), std::string::npos) << started;
  expectEveryDeliveryRefused(requests_, service.answers());
  expectNothingReachedAnyTarget();
}

// Stored records as the service hands them over, one per case, each behind an announced
// request of the sandbox.
class HostileRecords : public Hostile {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < requests_.size(); ++i) {
      std::string id = std::to_string(i + 1);
      sandbox_.sandbox().post(
          "/_sandbox/faults",
          R"({"method":"GET","path":"/api/v1/endpoints/)" + sandbox_.token() + "/requests/" + id +
              R"(","count":100,"status":200,"headers":{"Content-Type":"application/json"},"body":)" +
              jsonString(requests_[i].record(static_cast<int>(i + 1))) + "}",
          false);
    }
  }
  HistorySandbox sandbox_;
};

TEST_F(HostileRecords, ReplayRefusesTheRecord) {
  for (size_t i = 0; i < requests_.size(); ++i) {
    SCOPED_TRACE(requests_[i].name);
    RunResult r =
        sandbox_.quillmar({"replay", std::to_string(i + 1), "--target", target_.origin()});
    // Code 1 marks a refused record; the usage errors in HostileFlags end with 2.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("ошибка: invalid ")) << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
  }
  expectNothingReachedAnyTarget();
}

TEST_F(HostileRecords, TailForwardRefusesTheRecord) {
  auto tail =
      sandbox_.start({"tail", "--compact", sandbox_.token(), "--forward", target_.origin()});
  // Both waits come before the first webhook, so that the tail is already following when the
  // requests are announced.
  ASSERT_TRUE(tail->waitForStderr("(Ctrl+C — выход)\n", kLimit));
  ASSERT_TRUE(sandbox_.waitForStreams());
  // These webhooks are harmless themselves. Each send waits for curl to finish, so they arrive in
  // order and line up with the records numbered from 1 in SetUp.
  for (size_t i = 0; i < requests_.size(); ++i) sandbox_.send("/n" + std::to_string(i + 1), "");
  auto refusals = [&] {
    size_t n = 0;
    for (const std::string& line : lines(tail->stderrText()))
      n += line.starts_with("  → не удалось переслать: invalid ");
    return n;
  };
  // Polls for about ten seconds (500 times 20 ms) and stops early once each record has its refusal
  // line.
  for (int i = 0; i < 500 && refusals() < requests_.size(); ++i)
    std::this_thread::sleep_for(Millis(20));
  EXPECT_EQ(refusals(), requests_.size()) << tail->stderrText();
  tail->interrupt();
  RunResult r = tail->wait();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
  expectNothingReachedAnyTarget();
}

TEST_F(HostileRecords, ReplayRequestRefusesTheRecord) {
  Session mcp(sandbox_, {"--allow", std::to_string(target_.port())});
  for (size_t i = 0; i < requests_.size(); ++i) {
    SCOPED_TRACE(requests_[i].name);
    std::string result = mcp.call(
        "replay_request", R"({"endpoint":")" + sandbox_.token() + R"(","id":)" +
                              std::to_string(i + 1) + R"(,"target":")" + target_.origin() + "\"}");
    EXPECT_TRUE(result.starts_with(R"(error {"reason":"mcp.arguments.invalid","detail":)"))
        << result;
  }
  expectNothingReachedAnyTarget();
}

// Every spelling of a prefix that is not a path is refused, naming the rule; a prefix that is a
// path stays on the allowed target, however it looks.
TEST_F(Hostile, StartTunnelPrefixes) {
  HostileTunnel service(
      {R"({"type":"request","delivery_id":"d1","method":"POST","path":"/hook"})"});
  HistorySandbox home;
  Session mcp(home, {"--allow", std::to_string(target_.port())},
              {{"QUILLMAR_SERVER", service.origin()}});
  std::string other = "127.0.0.1:" + std::to_string(elsewhere_.port());
  // Follows the member's name in the expected error. The backslashes are literal in the raw
  // string, since the quotes around the slash are escaped in the JSON answer.
  const std::string rule = R"( must start with \"/\" and hold no control characters"})";
  struct Case {
    std::string member, prefix;
  };
  // All but one lack the leading slash, among them a percent-encoded "@" and a pair of
  // backslashes; "/a\r\nInjected: 1" has the slash and falls under the rule's second half, control
  // characters.
  const std::vector<Case> refused = {
      {"path_prefix", "@" + other},
      {"path_prefix", "@evil.example"},
      {"path_prefix", "\\\\" + other},
      {"path_prefix", "%40" + other},
      {"path_prefix", ":" + std::to_string(elsewhere_.port())},
      {"path_prefix", "/a\r\nInjected: 1"},
      {"strip_prefix", "@" + other},
      {"strip_prefix", "hook"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.member + " " + c.prefix);
    std::string result =
        mcp.call("start_tunnel", R"({"endpoint":"ep","target":")" + target_.origin() + R"(",")" +
                                     c.member + R"(":)" + jsonString(c.prefix) + "}");
    // The whole text is compared, so the answer names the member and the rule and cannot echo the
    // refused prefix.
    EXPECT_EQ(result, R"(error {"reason":"mcp.arguments.invalid","detail":")" + c.member + rule);
  }
  std::string started =
      mcp.call("start_tunnel", R"({"endpoint":"ep","target":")" + target_.origin() +
                                   R"(","path_prefix":"//)" + other + "\"}");
  EXPECT_NE(started.find(R"("state":"connected")"), std::string::npos) << started;
  std::vector<std::string> answers = service.answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].starts_with(R"({"type":"response","delivery_id":"d1",)")) << answers[0];
  EXPECT_TRUE(answers[0].ends_with(R"("status":200})")) << answers[0];
  // ASSERT rather than EXPECT, because the next check indexes the first head.
  ASSERT_EQ(target_.heads().size(), 1u);
  EXPECT_TRUE(target_.heads()[0].starts_with("POST //" + other + "/hook HTTP/1.1\r\n"))
      << target_.heads()[0];
  EXPECT_TRUE(elsewhere_.heads().empty());
}

TEST(HostileFlags, TunnelPrefixesThatAreNoPathsAreUsageErrors) {
  HistorySandbox home;
  for (const std::string flag : {"--add-prefix", "--strip-prefix"}) {
    // Two values without a leading slash and one with a line feed, each tried with both flags.
    // This test starts no target on port 3000: the arguments alone must lead to the error.
    for (const std::string prefix : {"@127.0.0.1:6379", "x", "/a\nb"}) {
      SCOPED_TRACE(flag + " " + prefix);
      RunResult r = home.quillmar(
          {"tunnel", "--endpoint", "ep", "--target", "http://localhost:3000", flag, prefix});
      EXPECT_EQ(r.exitCode, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(
          r.err,
          "ошибка: " + flag +
              ": приставка пути должна начинаться с \"/\" и не содержать управляющих символов\n");
    }
  }
}

}  // namespace
}  // namespace quillmar::testsupport
