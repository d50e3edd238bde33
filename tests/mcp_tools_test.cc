// replay_request and the remote tools of `quillmar mcp` against the sandbox's MCP endpoint and a
// scripted local service: what is sent, what comes back, and how every failure is reported.
#include <gtest/gtest.h>

#include "history_sandbox.h"
#include "mcp_session.h"

namespace quillmar {
namespace {

using testsupport::HistorySandbox;
using testsupport::kLimit;
using testsupport::Millis;
using testsupport::Session;

// What the local service answers, by path: /redirect: 302 to /elsewhere; /ascii: 20 ASCII
// bytes; /utf8: "123456789é"; /png: image bytes; anything else: "ok" with two Set-Cookie headers.
const std::string kPNG("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

std::string scriptedAnswer(const std::string& head) {
  std::string path = head.substr(head.find(' ') + 1);
  path = path.substr(0, path.find(' '));
  auto ok = [](std::string type, std::string body, std::string extra = "") {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
  };
  if (path == "/redirect")
    return "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\nConnection: "
           "close\r\n\r\n";
  if (path == "/ascii") return ok("text/plain", "abcdefghijklmnopqrst");
  if (path == "/utf8") return ok("text/plain", "123456789\xc3\xa9");
  if (path == "/png") return ok("image/png", kPNG);
  return ok("text/plain", "ok", "Set-Cookie: b=2\r\nset-cookie: a=1\r\n");
}

class MCPReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.send("/hook?a=1", "{\"n\":1}",
                  {"Host: stored.example", "Connection: x-stored", "Accept-Encoding: x-stored",
                   "X-Trace: t1"});
  }
  std::string replay(const std::string& more) {
    return session_.call("replay_request", R"({"endpoint":")" + sandbox_.token() +
                                               R"(","id":1,"target":")" + target_.origin() + "\"" +
                                               more + "}");
  }
  HistorySandbox sandbox_;
  testsupport::RecordingTarget target_{testsupport::RecordingTarget::Responder(scriptedAnswer)};
  Session session_{sandbox_, {"--allow", std::to_string(target_.port()), "--body-max", "10"}};
};

TEST_F(MCPReplay, TheViewAndWhatWasSent) {
  std::string view =
      replay(R"(,"path":"/x?y=1","method":" put ","headers":{"X-Trace":"","X-New":"v"})");
  EXPECT_TRUE(view.starts_with(
      R"({"request":{"method":"PUT","url":")" + target_.origin() +
      R"(/x?y=1"},"status":200,"headers":[{"name":"Connection","value":"close"},)"
      R"({"name":"Content-Length","value":"2"},{"name":"Content-Type","value":"text/plain"},)"
      R"({"name":"Set-Cookie","value":"b=2"},{"name":"Set-Cookie","value":"a=1"}],)"
      R"("body":"ok","body_encoding":"utf-8","body_clipped":false,"duration_ms":)"))
      << view;
  EXPECT_TRUE(view.ends_with("}")) << view;
  EXPECT_EQ(view.find("source_body_truncated"), std::string::npos);
  ASSERT_EQ(target_.heads().size(), 1u);
  std::string head = target_.heads()[0];
  EXPECT_TRUE(head.starts_with("PUT /x?y=1 HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nHost: 127.0.0.1:" + std::to_string(target_.port()) + "\r\n"),
            std::string::npos)
      << head;
  EXPECT_NE(head.find("\r\nX-New: v"), std::string::npos) << head;
  for (std::string_view gone : {"stored.example", "x-stored", "X-Trace"}) {
    EXPECT_EQ(head.find(gone), std::string::npos) << gone << " in " << head;
  }
}

TEST_F(MCPReplay, BodiesRedirectsAndClipping) {
  struct Case {
    std::string path, start;
  };
  const std::vector<Case> cases = {
      {"/redirect",
       R"("status":302,"headers":[{"name":"Connection","value":"close"},{"name":"Content-Length","value":"0"},{"name":"Location","value":"/elsewhere"}],"body":"","body_encoding":"utf-8","body_clipped":false,)"},
      {"/ascii", R"("body":"abcdefghij","body_encoding":"utf-8","body_clipped":true,)"},
      {"/utf8", R"("body":"123456789","body_encoding":"utf-8","body_clipped":true,)"},
      {"/png", R"("body":"iVBORw0KGgoAAA==","body_encoding":"base64","body_clipped":true,)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string view = replay(R"(,"path":")" + c.path + "\"");
    EXPECT_NE(view.find(c.start), std::string::npos) << view;
  }
  std::vector<std::string> heads = target_.heads();
  EXPECT_EQ(heads.size(), cases.size());  // the redirect was not followed
}

TEST_F(MCPReplay, Refusals) {
  struct Case {
    std::string args, result;
  };
  const std::string invalid = R"(error {"reason":"mcp.arguments.invalid"})";
  const std::vector<Case> cases = {
      {R"(,"body":"a","body_base64":"YQ==")", invalid},
      {R"(,"path":"api/x")", invalid},
      {R"(,"method":"GE T")", invalid},
      {R"(,"headers":{"Content-Length":"1"})", invalid},
      {R"(,"headers":{"X-A":"a\nb"})", invalid},
      {R"(,"id":99)", R"(error {"reason":"request.not_found"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(replay(c.args), c.result);
  }
  EXPECT_TRUE(target_.heads().empty());
  int closed = testsupport::freePort();
  std::string unreachable =
      session_.call("replay_request", R"({"endpoint":")" + sandbox_.token() +
                                          R"(","id":1,"target":"http://127.0.0.1:)" +
                                          std::to_string(closed) + "\"}");
  EXPECT_TRUE(unreachable.starts_with(R"(error {"reason":"target.not_allowed")")) << unreachable;
}

TEST(MCPReplayUnreachable, RefusedConnectionWithTheClientText) {
  HistorySandbox sandbox;
  sandbox.send("", "x");
  int closed = testsupport::freePort();
  Session session(sandbox, {"--allow", std::to_string(closed)});
  std::string got = session.call("replay_request", R"({"endpoint":")" + sandbox.token() +
                                                       R"(","id":1,"target":"http://localhost:)" +
                                                       std::to_string(closed) + "\"}");
  EXPECT_TRUE(
      got.starts_with(R"(error {"reason":"target.unreachable","detail":"Post \"http://localhost:)"))
      << got;
}

// Remote tools: the service's answer scripted through the sandbox's fault hook.
TEST(MCPRemote, FailureMapping) {
  HistorySandbox sandbox;
  struct Case {
    std::string name, fault, result;
  };
  auto body = [](std::string text) {
    std::string escaped;
    for (char c : text) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
    return R"(,"status":200,"body":")" + escaped + "\"";
  };
  const std::vector<Case> cases = {
      {"unknown tool",
       body(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown tool"}})"),
       R"(error {"reason":"mcp.tool.unavailable"})"},
      {"other RPC error",
       body(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid arguments"}})"),
       R"(error {"reason":"mcp.remote.error"})"},
      {"null result", body(R"({"jsonrpc":"2.0","id":1,"result":null})"),
       R"(error {"reason":"mcp.remote.error"})"},
      {"403 with a reason", R"(,"status":403,"body":"{\"reason\":\"feature.disabled\"}")",
       R"(error {"reason":"feature.disabled"})"},
      {"404 without one", R"(,"status":404,"body":"")", R"(error {"reason":"mcp.unavailable"})"},
      {"500 without one", R"(,"status":500,"body":"")", R"(error {"reason":"internal.error"})"},
      {"over the JSON limit",
       body(R"({"jsonrpc":"2.0","id":1,"result":{"pad":")" + std::string(2000, 'x') + "\"}}"),
       R"(error {"reason":"server.response_too_large"})"},
      {"no answer in time", R"(,"delay_ms":5000)", R"(error {"reason":"mcp.remote.timeout"})"},
  };
  Session session(sandbox, {},
                  {{"QUILLMAR_MAX_JSON_BYTES", "1000"}, {"QUILLMAR_MCP_REMOTE_TIMEOUT", "1s"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox.sandbox().post("/_sandbox/faults",
                           R"({"method":"POST","path":"/api/v1/mcp")" + c.fault + "}", false);
    EXPECT_EQ(session.call("list_endpoints", "{}"), c.result);
  }
  // Without a fault the service's own result comes back unchanged, and empty arguments went out
  // as {} in a request whose members are in order.
  sandbox.sandbox().post("/_sandbox/faults", R"({"path":"/none"})", false);
  std::string listed = session.call("list_endpoints", "null");
  EXPECT_NE(listed.find(R"({"endpoints":[{"token":")" + sandbox.token()), std::string::npos)
      << listed;
  std::string received = sandbox.api("GET", "/_sandbox/received");
  EXPECT_NE(received.find(R"(\"params\":{\"name\":\"list_endpoints\",\"arguments\":{}}})"),
            std::string::npos);
  EXPECT_NE(received.find(R"("body":"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",)"),
            std::string::npos)
      << received;
}

TEST(MCPRemote, WaitForRequestWakesAndCancellationAbortsIt) {
  HistorySandbox sandbox;
  Session session(sandbox, {});
  // With `after` given, a webhook that overtakes the wait is still its answer.
  const std::string waitArgs =
      R"({"endpoint":")" + sandbox.token() + R"(","timeout_seconds":30,"after":0})";
  session.start(1, "wait_for_request", waitArgs);
  bool waiting = false;
  for (int i = 0; i < 500 && !waiting; ++i) {
    waiting =
        sandbox.api("GET", "/_sandbox/received").find("wait_for_request") != std::string::npos;
    if (!waiting) std::this_thread::sleep_for(Millis(20));
  }
  ASSERT_TRUE(waiting);
  sandbox.send("/first", "x");
  std::string woken = session.response(1);
  EXPECT_NE(woken.find(R"(\"method\":\"POST\",\"path\":\"/t/)" + sandbox.token() + R"(/first\")"),
            std::string::npos)
      << woken;
  EXPECT_NE(woken.find(R"(\"last_id\":1,\"timed_out\":false)"), std::string::npos) << woken;

  session.start(2, "wait_for_request", R"({"endpoint":")" + sandbox.token() + R"(","after":1})");
  std::this_thread::sleep_for(Millis(300));
  session.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})");
  EXPECT_TRUE(
      session.process().waitForStderr("tool=wait_for_request outcome=mcp.cancelled", Millis(5000)));
  session.send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  session.response(3);
  EXPECT_EQ(session.process().stdoutText().find(R"("id":2,)"), std::string::npos);
}

}  // namespace
}  // namespace quillmar
