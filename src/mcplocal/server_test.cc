// The server in process, over a pipe: framing, classification, tool calls, cancellation and
// shutdown. The credentials function is the one place a test can make a call take time.
#include "mcplocal/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "apiclient/apierror.h"
#include "mcplocal/mcplocal.h"

namespace quillmar::mcplocal {
namespace {

using namespace std::chrono_literals;

// A gate the credentials function waits at until the test opens it.
class gate {
 public:
  // The gate stays open once opened, so later callers of pass() go straight through. The wake-up
  // must reach all waiters because pass() and waitWaiting() share one condition variable with
  // different predicates.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Counts the caller before blocking, so waitWaiting() returning means that the call really is
  // inside the credentials function. The count never goes down: it is the number of arrivals so
  // far, not of callers currently held. The result of the timed wait is ignored, so a gate that
  // nobody opens delays a call by 10 seconds instead of hanging the test.
  void pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [&] { return open_; });
  }
  // A credentials function that waits at the gate, then finds no token.
  CredentialsFunc credentials() {
    // Captures the gate by pointer, so the gate has to outlive the server. The tests declare it
    // before `served`, which is therefore destroyed first.
    return [this] {
      pass();
      return base::Result<Credentials>(base::fail(ErrNoToken));
    };
  }
  bool waitWaiting(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

// Serve on a pipe; responses and log lines collected.
class served {
 public:
  // The log and output callbacks are set here, so a Log passed in by a test is replaced. The
  // options are captured by copy because the parameter is gone before Serve finishes.
  explicit served(Options o = {}) {
    EXPECT_EQ(::pipe(fds_), 0);
    o.Log = [this](std::string_view line) { return collect(log_, line); };
    if (o.Version.empty()) o.Version = "1.2.3";
    // The async policy forces a separate thread. A deferred task would not start until waited for
    // with wait() or get(), and wait_for() in end() would report it as deferred.
    done_ = std::async(std::launch::async, [this, o] {
      return Serve(
          ctx_, fds_[0], [this](std::string_view line) { return collect(out_, line); }, o);
    });
  }
  ~served() {
    // Serve has to be finished before the read end is closed, because its reader thread polls that
    // descriptor. Calling end() again after a test already did is harmless: the write end is
    // marked closed, and wait_for() leaves the future usable.
    end();
    ::close(fds_[0]);
  }
  void send(std::string_view data) {
    // A write may take only part of the data. The pipe is blocking, so a line larger than its
    // capacity goes through as fast as the server's reader drains it.
    while (!data.empty()) {
      ssize_t n = ::write(fds_[1], data.data(), data.size());
      ASSERT_GT(n, 0);
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  void closeInput() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    // The -1 keeps a second call from closing a descriptor number that the process may have reused
    // since.
    fds_[1] = -1;
  }
  // Closes the input and waits for Serve to return.
  void end() {
    closeInput();
    ASSERT_EQ(done_.wait_for(10s), std::future_status::ready);
  }
  std::string out() const { return text(out_); }
  std::string log() const { return text(log_); }
  // Waits until the output holds `needle`.
  bool waitOut(std::string_view needle) {
    // Searches everything collected so far, not only new output, so a response that arrived before
    // the call counts too.
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return out_.find(needle) != std::string::npos; });
  }
  // The parent of the context Serve runs under. It is public so that a test can cancel the server
  // without closing its input.
  base::Context ctx_ = base::WithCancel(base::Context::Background());

 private:
  // Runs on Serve's thread and on the threads of tool calls, hence the lock. `into` is one of the
  // two strings guarded by `mu_`. The empty status reports a successful write.
  base::Status collect(std::string& into, std::string_view line) {
    std::lock_guard lock(mu_);
    into += line;
    changed_.notify_all();
    return {};
  }
  // Takes a reference to the member and copies it only under the lock; passing it by value would
  // read the string before the lock is held.
  std::string text(const std::string& s) const {
    std::lock_guard lock(mu_);
    return s;
  }
  int fds_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string out_, log_;
  std::future<base::Error> done_;
};

// `id` is inserted as raw JSON, so a string id has to bring its own quotes. There is no line feed
// at the end, which lets the framing test choose the line ending.
std::string ping(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"ping"})";
}
std::string pong(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"result":{}})"
         "\n";
}
// The id is "null" for errors raised before a usable request id is known, such as a parse error.
// The message is inserted without escaping.
std::string rpcErr(std::string_view id, int code, std::string_view message) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"error":{"code":)" +
         std::to_string(code) + R"(,"message":")" + std::string(message) + "\"}}\n";
}
// `args` is raw JSON and may be deliberately of the wrong type. Unlike ping(), the text already
// ends with a line feed.
std::string call(std::string_view id, std::string_view name, std::string_view args = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"method":"tools/call","params":{"name":")" + std::string(name) + R"(","arguments":)" +
         std::string(args) + "}}\n";
}
// The tool error is JSON carried inside a JSON string, so {"reason":"x"} has to appear as
// {\"reason\":\"x\"}. Only quotes are escaped, so `errorJSON` must not contain backslashes or
// control characters.
std::string toolFailed(std::string_view id, std::string_view errorJSON) {
  std::string escaped;
  for (char c : errorJSON) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"result":{"content":[{"type":"text","text":")" + escaped +
         R"("}],"isError":true}})"
         "\n";
}
// A ping padded with spaces to exactly `size` bytes.
std::string pingOfSize(size_t size) {
  std::string p = ping("1");
  // The spaces go before the closing brace, where they are legal JSON white space. ping("1") is 40
  // bytes, so size 64 adds 24 spaces; a size below 40 would make the subtraction wrap around.
  p.insert(p.size() - 1, size - p.size(), ' ');
  return p;
}

TEST(Framing, LineLimitCRLFBlankLinesAndALastLineWithoutLineFeed) {
  // With a limit of 64 the reader holds up to 65 bytes including the line feed. 64 bytes plus LF
  // fit, while 65 plus LF, or 64 plus CR LF, make 66 and are refused. The final unterminated line
  // of 65 bytes still fits.
  served s({.MaxMessage = 64});
  const std::string tooLarge = rpcErr("null", -32600, "message too large");
  s.send(pingOfSize(64) + "\n");             // exactly the limit
  s.send(pingOfSize(65) + "\n");             // one over
  s.send(ping("2") + "\n");                  // the next line is read normally
  s.send(pingOfSize(64) + "\r\n");           // the carriage return counts
  s.send("\n   \n\t\r\n");                   // nothing
  s.send(ping("3") + "\r\n");                // CR LF otherwise harmless
  // The line spans many reads of the 4096-byte buffer but produces a single error, since the
  // reader hands it over only when the line feed arrives.
  s.send(std::string(1 << 20, 'x') + "\n");  // far over: dropped as it is read
  s.send(pingOfSize(65));                    // last line: may hold the limit and one byte
  s.end();
  EXPECT_EQ(s.out(),
            pong("1") + tooLarge + pong("2") + tooLarge + pong("3") + tooLarge + pong("1"));
  // The match starts at the level, so whatever precedes it in the log line is not checked. The
  // version is the default that `served` fills in.
  EXPECT_NE(s.log().find(" level=INFO msg=\"mcp: local server started\" version=1.2.3\n"),
            std::string::npos);
  EXPECT_TRUE(s.log().ends_with(" level=INFO msg=\"mcp: local server stopped\"\n")) << s.log();
}

// Lines answered on the main loop, in order: each line and its exact response ("" for none).
TEST(Handle, ClassificationIdsAndProtocolMethods) {
  struct Case {
    std::string line, response;
  };
  const std::string invalid = rpcErr("null", -32600, "invalid request");
  const std::string parse = rpcErr("null", -32700, "parse error");
  auto init = [](std::string_view id, std::string_view version) {
    return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":{"protocolVersion":")" +
           std::string(version) +
           R"(","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"quillmar-cli","version":"1.2.3"}}})"
           "\n";
  };
  // "[1,2" is not valid JSON yet gets the batch error, so the opening bracket decides before
  // parsing. A method of the wrong type is a parse error, whereas a bad id or version is an
  // invalid request. Ids must come back exactly as written: 1.0, -0, 1e3 and a number beyond the
  // signed 64-bit range would all change if converted. An unsupported protocol version is answered
  // with 2025-11-25.
  const std::vector<Case> cases = {
      {"[1,2", rpcErr("null", -32600, "batch requests are not supported")},
      {R"(  [{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       rpcErr("null", -32600, "batch requests are not supported")},
      {"{", parse},
      {R"("ping")", parse},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)", parse},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", parse},
      {ping("null"), invalid},
      {ping("true"), invalid},
      {ping("{}"), invalid},
      {ping("[]"), invalid},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", invalid},
      {R"({"id":1,"method":"ping"})", invalid},
      {R"({"jsonrpc":"2.0","id":1})", invalid},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})", ""},
      {R"({"jsonrpc":"2.0","id":5,"result":{}})", ""},
      {R"({"jsonrpc":"2.0","id":5,"error":{"code":1,"message":"x"}})", ""},
      {ping(R"("a")"), pong(R"("a")")},
      {ping(R"("\u00e9 \"q\"")"), pong(R"("\u00e9 \"q\"")")},
      {ping("1.0"), pong("1.0")},
      {ping("-0"), pong("-0")},
      {ping("1e3"), pong("1e3")},
      {ping("12345678901234567890"), pong("12345678901234567890")},
      {R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})",
       rpcErr("7", -32601, "method not found")},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
       init("1", "2025-06-18")},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       init("1", "2024-11-05")},
      {R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
       init("2", "2025-11-25")},
      {R"({"jsonrpc":"2.0","id":3,"method":"initialize"})", init("3", "2025-11-25")},
      {R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":20250618}})",
       rpcErr("4", -32602, "invalid params")},
      {R"({"jsonrpc":"2.0","id":5,"method":"initialize","params":[]})",
       rpcErr("5", -32602, "invalid params")},
  };
  served s;
  std::string want;
  // All cases share one server and are compared as one text, so an unexpected reply to a
  // notification shows up as well. This relies on the main loop answering these methods itself, in
  // input order.
  for (const Case& c : cases) {
    s.send(c.line + "\n");
    want += c.response;
  }
  s.end();
  EXPECT_EQ(s.out(), want);
}

// The names are compared in order, so moving a tool in the catalogue fails the test as well. The
// cursor sent is ignored, and the missing `nextCursor` tells the client that there is no further
// page.
TEST(Handle, ToolsListIsTheWholeCatalogue) {
  served s;
  s.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})"
         "\n");
  s.end();
  // The parsed value needs a name of its own because `tools` below refers into it.
  json::Value v = *json::parse(s.out());
  const json::Array& tools = *v.find("result")->find("tools")->asArray();
  std::vector<std::string> names;
  for (const json::Value& t : tools) names.push_back(*t.find("name")->asString());
  EXPECT_EQ(names,
            (std::vector<std::string>{"start_tunnel", "stop_tunnel", "tunnel_status", "tunnel_logs",
                                      "replay_request", "list_endpoints", "create_endpoint",
                                      "list_requests", "get_request", "wait_for_request",
                                      "get_rules", "set_rules", "get_recipients", "save_recipient",
                                      "delete_recipient", "list_test_events", "send_test_event"}));
  EXPECT_EQ(v.find("result")->find("nextCursor"), nullptr);
}

// Calls answered by their own tasks: one at a time, each response checked exactly.
TEST(CallTool, ErrorsAsResultsOrAsRPCErrors) {
  // Empty `credentials` are replaced in Serve by a function that fails with ErrNoToken. An empty
  // `log` is found in any text, so such a case checks the response alone.
  struct Case {
    std::string name;
    std::function<base::Result<Credentials>()> credentials;
    std::string line, response, log = "";
  };
  const std::string authRequired =
      R"({"reason":"auth.required","hint":"Ask the user to run 'quillmar login' in a terminal (or set QUILLMAR_TOKEN), then call the tool again."})";
  const std::string argsInvalid = R"({"reason":"mcp.arguments.invalid"})";
  // Missing parameters and unknown tools are JSON-RPC errors, while a failure inside a known tool
  // is a result with `isError`. The argument cases run without a token and still report
  // mcp.arguments.invalid, so those tools check arguments before credentials. get_request with
  // null arguments gets as far as the credentials check.
  const std::vector<Case> cases = {
      {"no params",
       {},
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})"
       "\n",
       rpcErr("1", -32602, "invalid params")},
      {"no name",
       {},
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{}}})"
       "\n",
       rpcErr("1", -32602, "invalid params")},
      {"unknown tool", {}, call("1", "nope"), rpcErr("1", -32602, "unknown tool")},
      {"unknown argument",
       {},
       call("2", "replay_request", R"({"endpoint":"e","id":1,"target":"t","x":1})"),
       toolFailed("2", argsInvalid),
       "tool=replay_request outcome=mcp.arguments.invalid duration_ms="},
      {"id as a string",
       {},
       call("2", "replay_request", R"({"id":"1"})"),
       toolFailed("2", argsInvalid)},
      {"id with a fraction",
       {},
       call("2", "replay_request", R"({"id":1.5})"),
       toolFailed("2", argsInvalid)},
      {"arguments not an object", {}, call("2", "tunnel_logs", "[]"), toolFailed("2", argsInvalid)},
      {"argument on a tool without any",
       {},
       call("2", "tunnel_status", R"({"endpoint":"e"})"),
       toolFailed("2", argsInvalid)},
      {"no token",
       {},
       call("3", "list_endpoints"),
       toolFailed("3", authRequired),
       "tool=list_endpoints outcome=auth.required"},
      {"empty token",
       [] {
         // An address without a token counts as not logged in, the same as ErrNoToken. Other
         // credential failures become config.invalid, with the detail going to the log only.
         return base::Result<Credentials>(Credentials{"https://x", ""});
       },
       call("3", "get_request", "null"), toolFailed("3", authRequired)},
      {"unusable configuration",
       [] { return base::Result<Credentials>(base::fail(base::Error::New("bad config x=1"))); },
       call("4", "create_endpoint"), toolFailed("4", R"({"reason":"config.invalid"})"),
       "level=WARN msg=\"mcp: config unusable\" error=\"bad config x=1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    served s({.Credentials = c.credentials});
    s.send(c.line);
    // No wait for the response is needed: shutdown joins the call's thread before Serve returns.
    s.end();
    EXPECT_EQ(s.out(), c.response);
    EXPECT_NE(s.log().find(c.log), std::string::npos) << s.log();
  }
}

TEST(CallTool, DuplicateIdsCancellationAndShutdownDuringACall) {
  gate g;
  served s({.Credentials = g.credentials()});
  s.send(call("7", "list_endpoints"));
  // The first call must be held in flight before its id is reused; otherwise it could have
  // finished and the second would be accepted.
  ASSERT_TRUE(g.waitWaiting(1));
  s.send(call("7", "get_rules"));  // still running: refused
  ASSERT_TRUE(s.waitOut(rpcErr("7", -32600, "duplicate request id")));
  s.send(call("\"7\"", "get_rules"));  // another id: the string "7"
  s.send(call("8", "get_rules"));
  // The three arrivals are 7, "7" and 8. The refused duplicate never reaches the gate.
  ASSERT_TRUE(g.waitWaiting(3));
  s.send(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":8,"reason":"x"}})"
      "\n");
  // The ping acts as a barrier. Lines are handled in order, so its answer proves that the
  // cancellation of 8 was processed while that call was still held.
  s.send(ping("9") + "\n");
  ASSERT_TRUE(s.waitOut(pong("9")));
  s.closeInput();  // the calls still run: they answer before Serve returns, except the cancelled
                   // one
  g.open();
  s.end();
  std::string out = s.out();
  // Only the start of each response is checked, which leaves open the order of the two answers and
  // the tool error they carry.
  EXPECT_NE(out.find(R"({"jsonrpc":"2.0","id":7,"result":)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"({"jsonrpc":"2.0","id":"7","result":)"), std::string::npos) << out;
  EXPECT_EQ(out.find(R"("id":8)"), std::string::npos) << out;
}

TEST(CallTool, ManyCallsCancellationsAndShutdownRacing) {
  // Atomic because calls run the credentials function concurrently, and declared before the server
  // so that it outlives their threads.
  std::atomic<int> n{0};
  served s({.Credentials = [&n] {
    // Delays cycle through 0 to 1800 microseconds in steps of 300, so calls finish in a different
    // order from their start and some cancellations come too late.
    std::this_thread::sleep_for(std::chrono::microseconds(n++ % 7 * 300));
    return base::Result<Credentials>(base::fail(ErrNoToken));
  }});
  for (int i = 0; i < 60; ++i) {
    s.send(call(std::to_string(i), "list_requests"));
    if (i % 3 == 0) {
      s.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
             std::to_string(i) + "}}\n");
    }
  }
  s.end();
  std::string out = s.out();
  for (int i = 0; i < 60; ++i) {
    if (i % 3 != 0) {
      // The trailing comma keeps id 1 from matching 10 to 19.
      EXPECT_NE(out.find("\"id\":" + std::to_string(i) + ","), std::string::npos) << i;
    }
  }
  size_t lines = std::count(out.begin(), out.end(), '\n');
  // 20 of the 60 calls are cancelled (0, 3, up to 57). The other 40 must answer; a cancelled one
  // may have answered before its cancellation arrived, so up to 60 lines are valid.
  EXPECT_GE(lines, 40u);
  EXPECT_LE(lines, 60u);
}

TEST(CallTool, CancelledFromOutside) {
  gate g;
  served s({.Credentials = g.credentials()});
  s.send(call("1", "list_endpoints"));
  ASSERT_TRUE(g.waitWaiting(1));
  s.ctx_.cancel();  // as Ctrl+C does; the input stays open
  // Shutdown waits for the call's thread, which is still held at the gate. The call is answered
  // because only a cancellation by the client suppresses the response.
  g.open();
  s.end();
  EXPECT_NE(s.out().find(R"("id":1,"result")"), std::string::npos);
}

TEST(APIReason, FailedServiceCallsInOrder) {
  struct Case {
    std::string name;
    base::Error err;
    std::string reason, hint = "";
  };
  // The cases follow precedence: an existing tool error is kept, a reason code from the service
  // wins over the status, and a bare 401 or 404 is mapped by status. The 404 reason is the one the
  // caller passes in. Authentication reasons also carry the login hint.
  const std::vector<Case> cases = {
      {"tool error kept", toolFailure("target.timeout", "d"), "target.timeout"},
      {"cancelled", base::Errorf("get: {}", base::Canceled), "mcp.cancelled"},
      {"reason code", apiclient::makeAPIError({403, "endpoint.forbidden"}), "endpoint.forbidden"},
      {"auth reason", apiclient::makeAPIError({401, "auth.invalid_token"}), "auth.invalid_token",
       loginHint},
      {"401", apiclient::makeAPIError({401, ""}), "auth.invalid_token", loginHint},
      {"404", apiclient::makeAPIError({404, ""}), "request.not_found"},
      {"unreachable", base::Errorf("x: {}", apiclient::ErrServerUnreachable), "server.unreachable"},
      {"too large", base::Errorf("x: {}", apiclient::ErrResponseTooLarge),
       "server.response_too_large"},
      {"other", apiclient::makeAPIError({500, ""}), ""},
  };
  Options o;
  // The server is built directly, without the defaults Serve fills in, so the credentials function
  // is set by hand.
  o.Credentials = [] { return base::Result<Credentials>(base::fail(ErrNoToken)); };
  server s(
      base::WithCancel(base::Context::Background()),
      [](std::string_view) { return base::Status(); }, o);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error got = s.apiReason(c.err, "request.not_found");
    const toolError* te = toolErrorOf(got);
    EXPECT_EQ(te ? te->reason : "", c.reason);
    if (te) {
      EXPECT_EQ(te->hint, c.hint);
    } else {
      // An error with no known reason must come back as the same error, not a new one wrapping it.
      EXPECT_TRUE(got.same(c.err));
    }
  }
}

TEST(EndpointToken, BareTokensAndIngestURLs) {
  EXPECT_EQ(endpointToken("  ab12 \n"), "ab12");
  EXPECT_EQ(endpointToken("https://hooks.example/t/ab12/more?x=1"), "ab12");
  EXPECT_EQ(endpointToken("https://hooks.example/t/ab12?x=1"), "ab12");
  // Without the /t/ segment the URL is not recognised as an ingest address, and the result is the
  // text before its first slash.
  EXPECT_EQ(endpointToken("https://hooks.example/x/ab12"), "https:");
  EXPECT_EQ(endpointToken(""), "");
}

}  // namespace
}  // namespace quillmar::mcplocal
