// The MCP tool endpoint on the sandbox's state, without a network: JSON-RPC framing and
// errors, the tools' validation, and the long-poll woken by ingest.
#include "sandbox/mcp.h"

#include <gtest/gtest.h>

#include <future>

namespace quillmar::sandbox {
namespace {

using namespace std::chrono_literals;

// The whole body of an answer, a chunked one read piece by piece (each within `limit`).
std::string bodyOf(const HttpResponse& r, std::chrono::milliseconds limit = 5s) {
  // A body without chunks is complete already. Otherwise each round asks the source for one piece,
  // and an empty optional marks the end.
  if (!r.chunks) return r.body;
  std::string out;
  for (;;) {
    // The callback shares ownership of the promise because it may run on another thread, or after
    // this function has given up waiting. A promise on the stack would be gone by then.
    auto piece = std::make_shared<std::promise<std::optional<std::string>>>();
    auto got = piece->get_future();
    r.chunks->next([piece](std::optional<std::string> p) { piece->set_value(std::move(p)); });
    // The marker makes a stuck answer fail the caller's comparison, with whatever was read before
    // it, instead of hanging the test run.
    if (got.wait_for(limit) != std::future_status::ready) return out + "<no answer>";
    std::optional<std::string> p = got.get();
    if (!p) return out;
    out += *p;
  }
}

// A tools/call message. `args` is pasted in as it is, so it must be a JSON object already:
// call("nope", "{}", 3) ends in "params":{"name":"nope","arguments":{}}}.
std::string call(std::string_view tool, std::string_view args, int id = 1) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + std::string(tool) + R"(","arguments":)" +
         std::string(args) + "}}";
}

// The JSON text of a result's content, or the whole answer when it has none.
std::string text(const std::string& answer) {
  // The search string is 8 characters long, hence the `at + 8` below. A protocol error has no such
  // member and comes back whole, so tests can compare it in full.
  size_t at = answer.find(R"("text":")");
  if (at == std::string::npos) return answer;
  std::string out;
  // The tool's JSON is a string inside the answer's JSON, so its quotes are escaped. Dropping the
  // backslash turns \" back into a quote without ending the text; the first bare quote ends it.
  for (size_t i = at + 8; i < answer.size() && answer[i] != '"'; ++i) {
    if (answer[i] == '\\') ++i;
    out += answer[i];
  }
  // A tool's own failure is a normal result flagged isError. The check relies on that flag being
  // the last member of the result, and the "error " prefix lets one comparison cover both the flag
  // and the text.
  return (answer.ends_with(R"("isError":true}})") ? "error " : "") + out;
}

// A fresh store, stream hub and tool set for each test, so request ids start at 1 every time and
// tests can name them outright. Calls are made as account_, which owns the endpoint token_; other_
// exists to own an endpoint that account_ may not touch.
class MCPToolsTest : public ::testing::Test {
 protected:
  MCPToolsTest() {
    account_ = store_.addAccount({"", "a@x", "A"}, "tok");
    other_ = store_.addAccount({"", "b@x", "B"}, "tok2");
    token_ = store_.createEndpoint(account_, "main")->token;
    // Links storing to the event streams. Without it ingest() would still store requests, but
    // nothing would wake a held wait_for_request before its time ran out.
    store_.setIngestListener(
        [this](const std::string& t, int64_t id) { streams_.announce(t, id); });
  }
  std::string answer(const std::string& body, std::chrono::milliseconds limit = 5s) {
    // The tools get an account with just its id filled in, so what they answer here cannot depend
    // on the other two fields.
    return bodyOf(tools_.call(Account{account_, "", ""}, body), limit);
  }
  std::string tool(std::string_view name, const std::string& args) {
    return text(answer(call(name, args)));
  }
  // Stores a request straight in the store, with no HTTP server involved, and returns its id. The
  // listener set in the constructor announces it to open streams.
  int64_t ingest(std::string method, std::string body = "x") {
    StoredRequest q;
    q.receivedAt = std::chrono::system_clock::now();
    q.method = std::move(method);
    q.path = "/t/" + token_;
    q.body = std::move(body);
    return *store_.ingest(token_, std::move(q));
  }
  // One JSON member without braces, so that callers can open the object before it and append
  // further members after it.
  std::string endpointArg() const { return R"("endpoint":")" + token_ + "\""; }

  Store store_{Limits{}};
  StreamHub streams_{StreamSettings{}};
  // Declared after store_ and streams_, because members are built in declaration order and this
  // one is handed both. The 1s is the cap on waiting that WaitForRequest measures.
  MCPTools tools_{
      store_, MCPOptions{1s, [](const std::string& t) { return "http://sb/t/" + t; }, &streams_}};
  std::string account_, other_, token_;
};

TEST_F(MCPToolsTest, ProtocolErrors) {
  struct Case {
    std::string body, answer;
  };
  // The cases go from the outside in: unparsable text, a bad envelope, an unknown method, missing
  // params, an unknown tool, then bad arguments. The id comes back as sent, the string "a"
  // included, and is null when the body has none or cannot be parsed. The endpoint "e" does not
  // exist, yet its cases expect "invalid arguments", which pins down that arguments are checked
  // before the endpoint is looked up.
  const std::vector<Case> cases = {
      {"{", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {R"({"jsonrpc":"1.0","id":1,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"jsonrpc":"2.0","method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"method not found"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"invalid params"}})"},
      {call("nope", "{}", 3),
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"unknown tool"}})"},
      {call("list_endpoints", R"({"x":1})", 4),
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"invalid arguments"}})"},
      {call("list_requests", R"({"endpoint":"e","limit":"5"})", 5),
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"invalid arguments"}})"},
      {call("list_requests", R"({"endpoint":"e","limit":201})", 6),
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"invalid arguments"}})"},
      {call("list_requests", R"({"endpoint":"e","since":"yesterday"})", 7),
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"invalid arguments"}})"},
      {call("get_request", R"({"endpoint":"e","id":0})", 8),
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"invalid arguments"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(answer(c.body), c.answer);
  }
}

TEST_F(MCPToolsTest, EndpointsAndTheirRequests) {
  // Stored in this order, the ids are 1 POST, 2 GET, 3 POST and 4 POST.
  for (std::string m : {"POST", "GET", "POST", "POST"}) ingest(m);
  // Newest first and filtered by method, a page of two holds ids 4 and 3. POST 1 is still to come,
  // so next_before is 3, the last id shown, to be passed back as `before`.
  std::string page = tool("list_requests", "{" + endpointArg() + R"(,"method":"POST","limit":2})");
  EXPECT_TRUE(page.starts_with(R"({"requests":[{"id":4,"received_at":")")) << page;
  EXPECT_NE(page.find(R"(},{"id":3,)"), std::string::npos);
  EXPECT_TRUE(page.ends_with(R"(],"next_before":3})")) << page;
  // Without the method filter, the requests before 3 are 2 and 1. Nothing older is left, which
  // next_before reports as 0.
  std::string older = tool("list_requests", "{" + endpointArg() + R"(,"before":3})");
  EXPECT_NE(older.find(R"("id":2,)"), std::string::npos);
  EXPECT_TRUE(older.ends_with(R"(],"next_before":0})")) << older;
  EXPECT_EQ(tool("list_requests", "{" + endpointArg() + R"(,"since":"2999-01-01T00:00:00Z"})"),
            R"({"requests":[],"next_before":0})");

  EXPECT_TRUE(
      tool("list_test_events", "{}")
          .starts_with(
              R"({"events":[{"category":"payments","provider":"yookassa","event":"payment.succeeded",)"
              R"("title":"Payment succeeded","description":"A payment was captured."},{)"));
  // The test event is stored as a request of the endpoint, so it takes id 5 after the four above
  // and can be read back with get_request.
  std::string binary =
      tool("send_test_event", "{" + endpointArg() + R"(,"provider":"github","event":"push"})");
  EXPECT_EQ(binary, R"({"request_id":5})");
  std::string got = tool("get_request", "{" + endpointArg() + R"(,"id":5})");
  EXPECT_NE(got.find(R"({"name":"X-GitHub-Event","value":"push"})"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("body_encoding":"utf-8","body_clipped":false,"body_truncated":false})"),
            std::string::npos);

  // From here on the arguments are well formed but name something that cannot be used. Such
  // failures are results with a reason, not JSON-RPC errors, hence the "error " prefix from
  // text().
  EXPECT_EQ(tool("get_request", "{" + endpointArg() + R"(,"id":99})"),
            R"(error {"reason":"request.not_found"})");
  EXPECT_EQ(tool("get_rules", R"({"endpoint":"missing"})"),
            R"(error {"reason":"endpoint.not_found"})");
  // An endpoint may be given by its full ingest URL as well as by its token. One that exists under
  // another account is reported as forbidden, unlike the missing one above.
  std::string foreign = store_.createEndpoint(other_, "theirs")->token;
  EXPECT_EQ(tool("get_rules", R"({"endpoint":"http://sb/t/)" + foreign + "\"}"),
            R"(error {"reason":"endpoint.forbidden"})");
  EXPECT_EQ(tool("send_test_event", "{" + endpointArg() + R"(,"provider":"x","event":"y"})"),
            R"(error {"reason":"test_event.not_found"})");
}

// A stored request reads the same through the tools as through the API, plus its query.
TEST_F(MCPToolsTest, RequestsShowTheAPIsSummary) {
  // The fields are filled by hand because nothing here goes through an HTTP server. The response
  // status is left alone, and the summary below expects 200 for it.
  StoredRequest q;
  q.receivedAt = std::chrono::system_clock::now();
  q.method = "POST";
  q.path = "/t/" + token_ + "/hook";
  q.queryRaw = "a=1";
  q.host = "sb";
  q.remoteIP = "127.0.0.1";
  q.contentType = "text/plain";
  q.body = "x";
  q.bodySize = 1;
  q.responseSource = "sandbox";
  store_.ingest(token_, std::move(q));
  // Compared as one unbroken piece, so the order of the members is tested along with their values.
  const std::string summary =
      R"("path":"/t/)" + token_ +
      R"(/hook","body_size":1,"content_type":"text/plain","remote_ip":"127.0.0.1",)"
      R"("response_status":200,"response_source":"sandbox","query_raw":"a=1")";
  // In a list the summary closes the entry, while get_request goes on with the host and headers
  // after the same members.
  std::string listed = tool("list_requests", "{" + endpointArg() + "}");
  EXPECT_NE(listed.find(summary + "}]"), std::string::npos) << listed;
  std::string got = tool("get_request", "{" + endpointArg() + R"(,"id":1})");
  EXPECT_NE(got.find(summary + R"(,"host":"sb","headers":[])"), std::string::npos) << got;
}

TEST_F(MCPToolsTest, RulesAreValidatedAndStored) {
  const std::string invalid =
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid arguments"}})";
  // Each entry has one flaw. Those without a note give a body in two forms at once, a status of
  // 99, an unknown match_mode and an unknown member.
  const std::vector<std::string> refused = {
      R"([{"conditions":[],"actions":[]}])",                            // enabled missing
      R"([{"enabled":true,"actions":[]}])",                             // conditions missing
      R"([{"enabled":true,"conditions":[{"op":"eq"}],"actions":[]}])",  // condition without kind
      R"([{"enabled":true,"conditions":[],"actions":[{"kind":"respond","body":"a","body_base64":"YQ=="}]}])",
      R"([{"enabled":true,"conditions":[],"actions":[{"kind":"respond","status":99}]}])",
      R"([{"enabled":true,"match_mode":"some","conditions":[],"actions":[]}])",
      R"([{"enabled":true,"conditions":[],"actions":[],"extra":1}])",
  };
  for (const std::string& rules : refused) {
    SCOPED_TRACE(rules);
    EXPECT_EQ(answer(call("set_rules", "{" + endpointArg() + R"(,"rules":)" + rules + "}")),
              invalid);
  }
  // The rule leaves out ord, name, stop_on_match and match_mode. The stored form below shows them
  // filled in as 1, "", false and "all", and get_rules must return that same form.
  std::string set = tool(
      "set_rules",
      "{" + endpointArg() +
          R"(,"rules":[{"id":"r1","enabled":true,"conditions":[{"kind":"method","op":"eq","value":"POST"}],"actions":[{"kind":"respond","status":201,"body":"made"}]}]})");
  const std::string stored =
      R"([{"id":"r1","ord":1,"name":"","enabled":true,"stop_on_match":false,"match_mode":"all","conditions":[{"kind":"method","op":"eq","value":"POST"}],"actions":[{"kind":"respond","status":201,"body":"made"}]}])";
  EXPECT_EQ(set, R"({"rules":)" + stored + "}");
  EXPECT_TRUE(tool("get_rules", "{" + endpointArg() + "}")
                  .starts_with(R"({"rules":)" + stored + R"(,"catalog":)"));
}

TEST_F(MCPToolsTest, RecipientHeaderValuesNeverComeBack) {
  std::string saved = tool(
      "save_recipient",
      "{" + endpointArg() +
          R"(,"recipient":{"target":"https://copy.example/in","headers":[{"name":"Authorization","value":"Bearer s3cret"}]}})");
  ASSERT_TRUE(saved.starts_with(R"({"id":"rcp_)")) << saved;
  // The answer opens with {"id":", which is 7 characters, so the id runs from there to the next
  // quote.
  std::string id = saved.substr(7, saved.find('"', 7) - 7);
  // Sending the id back makes this an update, answered with "created":false. The header value is
  // left empty, as a client must do when it has seen just the header's name.
  std::string update =
      "{" + endpointArg() + R"(,"recipient":{"id":")" + id +
      R"(","target":"https://copy.example/v2","headers":[{"name":"Authorization","value":""}]}})";
  EXPECT_EQ(tool("save_recipient", update), R"({"id":")" + id + R"(","created":false})");
  std::string listed = tool("get_recipients", "{" + endpointArg() + "}");
  EXPECT_NE(listed.find(R"("target":"https://copy.example/v2")"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("headers":[{"name":"Authorization"}])"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("s3cret"), std::string::npos);
  // The full text pins every default a recipient gets when just a target and headers are given,
  // and the limits reported beside the list.
  EXPECT_EQ(
      listed,
      R"({"recipients":[{"id":")" + id +
          R"(","name":"","enabled":true,"target":"https://copy.example/v2","match_mode":"all",)"
          R"("conditions":[],"mode":"original","template":"","content_type":"application/json",)"
          R"("headers":[{"name":"Authorization"}],"max_per_second":0,"timeout_seconds":10,)"
          R"("deliveries":{"window_hours":24,"attempts":0,"succeeded":0,"failed":0},"in_force":true}],)"
          R"("plan_limit":10,"service_max_per_endpoint":10,"limits":{"max_per_second_max":100,)"
          R"("timeout_seconds_default":10,"timeout_seconds_min":1,"timeout_seconds_max":60}})");

  const std::string invalid =
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid arguments"}})";
  // In turn: a scheme that is not accepted, a URL without a host, two header names a recipient may
  // not set, and a timeout one second over the maximum of 60 listed above.
  for (std::string recipient :
       {R"({"target":"ftp://x"})", R"({"target":"https:///x"})",
        R"({"target":"https://x","headers":[{"name":"X-Quillmar-Sig","value":"1"}]})",
        R"({"target":"https://x","headers":[{"name":"Content-Type","value":"a"}]})",
        R"({"target":"https://x","timeout_seconds":61})"}) {
    SCOPED_TRACE(recipient);
    EXPECT_EQ(
        answer(call("save_recipient", "{" + endpointArg() + R"(,"recipient":)" + recipient + "}")),
        invalid);
  }
  EXPECT_EQ(tool("delete_recipient", "{" + endpointArg() + R"(,"id":")" + id + "\"}"),
            R"({"deleted":true})");
  // Deleting the same id again finds nothing, which shows that the first call really removed it.
  EXPECT_EQ(tool("delete_recipient", "{" + endpointArg() + R"(,"id":")" + id + "\"}"),
            R"(error {"reason":"recipient.not_found"})");
}

TEST_F(MCPToolsTest, WaitForRequest) {
  ingest("POST");
  // Already newer than `after`: at once.
  EXPECT_NE(tool("wait_for_request", "{" + endpointArg() + R"(,"after":0})")
                .find(R"(],"last_id":1,"timed_out":false})"),
            std::string::npos);
  // Woken by ingest: the answer is held until a request is stored.
  HttpResponse held = tools_.call(Account{account_, "", ""},
                                  call("wait_for_request", "{" + endpointArg() + "}", 7));
  // Stops the test before the thread exists: returning with an unjoined std::thread would end the
  // whole program.
  ASSERT_TRUE(held.chunks);
  std::thread sender([this] {
    // Long enough for bodyOf() to be waiting most likely, and well under the 1 s cap. If the
    // request came first, the finished body would be kept until it is asked for.
    std::this_thread::sleep_for(100ms);
    ingest("PUT");
  });
  std::string woken = bodyOf(held);
  sender.join();
  // Compared without text(), so the inner quotes are still escaped. The call carried no `after`,
  // and request 1 is not in the answer: the wait was for something newer than what was stored.
  EXPECT_TRUE(woken.starts_with(
      R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"{\"requests\":[{\"id\":2,)"))
      << woken;
  EXPECT_NE(woken.find(R"(\"last_id\":2,\"timed_out\":false})"), std::string::npos) << woken;
  // Capped by the sandbox's limit (1 s here), not the 100 s asked for.
  auto started = std::chrono::steady_clock::now();
  // The 10s is how long the test itself is ready to wait for a piece. It exceeds the 5s bound
  // below, so a wait that is too long shows up there.
  EXPECT_EQ(text(answer(
                call("wait_for_request", "{" + endpointArg() + R"(,"timeout_seconds":100})"), 10s)),
            R"({"requests":[],"last_id":2,"timed_out":true})");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Ended streams (shutdown) end the wait too.
  HttpResponse ending =
      tools_.call(Account{account_, "", ""}, call("wait_for_request", "{" + endpointArg() + "}"));
  streams_.endAll();
  // The 500ms limit is shorter than the 1 s cap, so an answer in time must come from the streams
  // ending and not from the timer.
  EXPECT_EQ(text(bodyOf(ending, 500ms)), R"({"requests":[],"last_id":2,"timed_out":true})");
}

}  // namespace
}  // namespace quillmar::sandbox
