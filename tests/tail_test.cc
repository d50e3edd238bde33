// `quillmar tail` against the sandbox, with curl as the webhook sender: the backlog, the live
// feed in its three shapes, JSON lines, forwarding to nginx and to a recording target, and how
// the feed survives or ends when the stream breaks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "history_sandbox.h"

namespace quillmar::testsupport {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Expected both when a single request cannot be fetched and when the whole endpoint is gone.
const std::string kNotFoundText =
    "адрес или запрос не найден — проверьте токен адреса и номер запроса (адреса аккаунта — "
    "quillmar endpoints)";

// Output with every clock time replaced by "HH:MM:SS", so that lines compare exactly.
std::string withoutClock(const std::string& text) {
  // Anchored to a "#<id>" at the start of a line, so a time inside a body or a header stays as it
  // is.
  static const std::regex clock(R"(^(#\d+ +)\d\d:\d\d:\d\d)", std::regex::multiline);
  return std::regex_replace(text, clock, "$1HH:MM:SS");
}

// The summary line of a stored webhook as tail prints it (clock time masked).
std::string summary(int id, const std::string& path, const std::string& size) {
  std::string idText = "#" + std::to_string(id);
  // Pads the id to seven characters, "#1" plus five spaces. The max keeps resize from cutting an
  // id that is already longer.
  idText.resize(std::max<size_t>(7, idText.size()), ' ');
  std::string paddedPath = path;
  size_t chars = 0;
  // Counts characters, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx). A path of 40
  // characters or more gets no padding.
  for (unsigned char c : path) chars += (c & 0xC0) != 0x80;
  if (chars < 40) paddedPath += std::string(40 - chars, ' ');
  std::string sizeCol = size;
  // The size is right-aligned in eight characters: "5 Б" is four bytes but three characters, so
  // five spaces go before it. It must not exceed eight characters, because the subtraction is
  // unsigned and would wrap.
  size_t sizeChars = 0;
  for (unsigned char c : size) sizeChars += (c & 0xC0) != 0x80;
  sizeCol = std::string(8 - sizeChars, ' ') + size;
  return idText + " HH:MM:SS  POST    " + paddedPath + " 200  " + sizeCol + "  127.0.0.1";
}

// Ends with the newline, so comparing all of standard error with it also proves that nothing else
// was printed there.
std::string waitingLine(const HistorySandbox& s) {
  return "жду новые запросы на " + s.origin() + "/t/" + s.token() + " … (Ctrl+C — выход)\n";
}

TEST(Tail, BacklogOldestFirstThenTheLiveFeed) {
  HistorySandbox s;
  s.send("/a", "first");
  s.send("/b?x=1", "{\"k\":[1,2]}");
  auto tail = s.start({"tail", s.token(), "--last", "3"});
  ASSERT_TRUE(tail->waitForStderr("(Ctrl+C — выход)\n", kLimit)) << tail->stderrText();
  ASSERT_TRUE(s.waitForStreams());
  std::string p = "/t/" + s.token();
  // Bodies are indented by four spaces, JSON is laid out again with two more per level, and a
  // blank line closes each entry. The size column still counts the bytes as sent: {"k":[1,2]} is
  // 11.
  std::string backlog = summary(1, p + "/a", "5 Б") + "\n    first\n\n" +
                        summary(2, p + "/b?x=1", "11 Б") +
                        "\n    {\n      \"k\": [\n        1,\n        2\n      ]\n    }\n\n";
  EXPECT_EQ(withoutClock(tail->stdoutText()), backlog);

  s.send("/c", "");
  ASSERT_TRUE(tail->waitForStdout(p + "/c", kLimit));
  tail->interrupt();
  RunResult r = tail->wait();
  EXPECT_EQ(r.exitCode, 0);
  // An empty body leaves just the summary line and the closing blank line.
  EXPECT_EQ(withoutClock(r.out), backlog + summary(3, p + "/c", "0 Б") + "\n\n");
  EXPECT_EQ(r.err, waitingLine(s));
}

TEST(Tail, CompactAndHeaders) {
  HistorySandbox s;
  s.send("/a", "body", {"X-Trace: t\xc2\x9bx"});  // U+009B, a C1 control character
  std::string line = summary(1, "/t/" + s.token() + "/a", "4 Б") + "\n";
  // Each call starts a new tail over the same stored webhook, so the results differ by the flags
  // alone. The checks inside are EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  auto tailWith = [&](std::vector<std::string> flags) {
    flags.insert(flags.begin(), {"tail", "--endpoint", s.token()});
    auto tail = s.start(flags);
    EXPECT_TRUE(tail->waitForStderr("(Ctrl+C — выход)\n", kLimit));
    tail->interrupt();
    RunResult r = tail->wait();
    EXPECT_EQ(r.exitCode, 0);
    return withoutClock(r.out);
  };
  // The headers as curl sent them, in order, with the control character escaped.
  std::string both = tailWith({"--compact", "--headers"});
  ASSERT_TRUE(both.starts_with(line + "    Host: 127.0.0.1:")) << both;
  size_t end = both.find("    X-Trace: t\\x9bx\n");
  ASSERT_NE(end, std::string::npos) << both;
  // The headers include some that curl chose, so the block is cut from this run and reused as the
  // expectation below. It begins after the summary line and keeps the newline of the last header,
  // the first half of the "\n\n" found.
  std::string headers = both.substr(line.size(), both.find("\n\n") + 1 - line.size());
  EXPECT_EQ(both, line + headers + "\n");
  // Without headers, compact output has no blank line after an entry; with them, one follows the
  // header block.
  EXPECT_EQ(tailWith({"--compact"}), line);
  EXPECT_EQ(tailWith({"--headers"}), line + headers + "    body\n\n");
}

TEST(Tail, JSONLinesAreTheAPIRecords) {
  HistorySandbox s;
  s.send("/a?q=<&>", "{\"x\":1}", {"Content-Type: application/json"});
  auto tail = s.start({"tail", "--json", s.token()});
  // With --json there is no waiting line to wait for, so the first complete record on standard
  // output shows that the backlog is out.
  ASSERT_TRUE(tail->waitForStdout("\n", kLimit));
  ASSERT_TRUE(s.waitForStreams());
  s.send("/b", "two");
  ASSERT_TRUE(tail->waitForStdout("\"id\":2", kLimit));
  ASSERT_TRUE(tail->waitForStdout("}\n", kLimit));
  tail->interrupt();
  RunResult r = tail->wait();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");  // no waiting line with --json
  std::vector<std::string> got = lines(r.out);
  ASSERT_EQ(got.size(), 2u) << r.out;
  for (int id : {1, 2}) {
    std::string record =
        s.api("GET", "/api/v1/endpoints/" + s.token() + "/requests/" + std::to_string(id));
    EXPECT_EQ(got[static_cast<size_t>(id - 1)], record);
  }
  EXPECT_THAT(got[0], HasSubstr("\"query_raw\":\"q=\\u003c\\u0026\\u003e\""));
}

TEST(Tail, JSONLinesKeepListsAbsentOrEmptyAsTheServiceSentThem) {
  HistorySandbox s;
  struct Case {
    // An absent list is printed as null, while null and [] each stay what they were.
    std::string sent, written;  // the lists in the service's answer, and in the printed line
  } cases[] = {
      {"", R"(,"headers":null,"query":null)"},
      {R"(,"headers":null,"query":null)", R"(,"headers":null,"query":null)"},
      {R"(,"headers":[],"query":[])", R"(,"headers":[],"query":[])"},
  };
  // Builds both the faked answer and the expected line, so the two differ in nothing but the
  // lists.
  auto record = [](size_t id, const std::string& lists) {
    return R"({"id":)" + std::to_string(id) +
           R"(,"received_at":"2026-09-01T10:00:00+03:00","method":"POST","path":"/x","body_size":0,)"
           R"("content_type":"","response_status":200,"response_source":"default","host":"h",)"
           R"("http_version":"HTTP/1.1")" +
           lists + R"(,"body_truncated":false})";
  };
  // Webhook i is stored under id i + 1, and a fault on that id's path replaces its answer with the
  // case's record. Quotes are the only characters escaped, which is enough because the record has
  // no backslashes or control characters.
  for (size_t i = 0; i < std::size(cases); ++i) {
    s.send("/x", "");
    std::string body;  // the record as the content of a JSON string
    for (char c : record(i + 1, cases[i].sent))
      body += c == '"' ? std::string("\\\"") : std::string(1, c);
    std::string path = "/api/v1/endpoints/" + s.token() + "/requests/" + std::to_string(i + 1);
    EXPECT_EQ(s.sandbox().post("/_sandbox/faults",
                               R"({"path":")" + path + R"(","status":200,"body":")" + body + "\"}",
                               false),
              R"({"ok":true})");
  }
  // The 3 here and the id 3 awaited below match the number of cases, so a new case has to change
  // them too.
  auto tail = s.start({"tail", "--json", "--last", "3", s.token()});
  ASSERT_TRUE(tail->waitForStdout("\"id\":3", kLimit)) << tail->stderrText();
  // The search starts at record 3, since the line ends of the earlier records would match at once.
  // The wait before it guarantees that find() succeeds.
  ASSERT_TRUE(tail->waitForStdout("}\n", kLimit, tail->stdoutText().find("\"id\":3")));
  tail->interrupt();
  RunResult r = tail->wait();
  EXPECT_EQ(r.exitCode, 0);
  std::vector<std::string> got = lines(r.out);
  ASSERT_EQ(got.size(), std::size(cases)) << r.out;
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[i], record(i + 1, cases[i].written));
}

TEST(Tail, AnnouncedButUnfetchableRequestIsReportedAndTheFeedGoesOn) {
  HistorySandbox s;
  std::string p = "/api/v1/endpoints/" + s.token() + "/requests/1";
  // Set before the webhook is sent, so the first fetch of request 1 already gets the 404. Request
  // 2 has another path and is answered normally.
  s.sandbox().post(
      "/_sandbox/faults",
      R"({"path":")" + p + R"(","status":404,"body":"{\"reason\":\"request.not_found\"}"})", false);
  auto tail = s.start({"tail", "--compact", s.token()});
  ASSERT_TRUE(tail->waitForStderr("(Ctrl+C — выход)\n", kLimit));
  ASSERT_TRUE(s.waitForStreams());
  s.send("/one", "");
  s.send("/two", "");
  // Requests are handled in order, so once the second is printed the failure line of the first is
  // expected to be out.
  ASSERT_TRUE(tail->waitForStdout("/two", kLimit)) << tail->stderrText();
  tail->interrupt();
  RunResult r = tail->wait();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, waitingLine(s) + "не удалось получить запрос 1 : " + kNotFoundText + "\n");
  EXPECT_EQ(withoutClock(r.out), summary(2, "/t/" + s.token() + "/two", "0 Б") + "\n");
}

TEST(Tail, ForwardsLiveRequestsToNginx) {
  EchoNginx nginx;
  if (!nginx.running()) GTEST_SKIP() << "nginx did not start";
  HistorySandbox s;
  s.send("/old", "");  // the backlog is printed, never forwarded
  auto tail = s.start({"tail", "--compact", s.token(), "--forward", nginx.origin() + "/hook"});
  ASSERT_TRUE(tail->waitForStderr("(Ctrl+C — выход)\n", kLimit));
  ASSERT_TRUE(s.waitForStreams());
  s.send("/orders?a=1", "x");
  // This word stands before the duration in the forwarding result, so the interrupt comes after
  // the forward has finished.
  ASSERT_TRUE(tail->waitForStdout(" за ", kLimit)) << tail->stderrText();
  tail->interrupt();
  RunResult r = tail->wait();
  EXPECT_EQ(r.exitCode, 0);
  std::string p = "/t/" + s.token();
  std::vector<std::string> out = lines(withoutClock(r.out));
  ASSERT_EQ(out.size(), 3u) << r.out;
  EXPECT_EQ(out[0], summary(1, p + "/old", "0 Б"));
  EXPECT_EQ(out[1], summary(2, p + "/orders?a=1", "1 Б"));
  // The stored path and query are appended to the target's own path /hook. The duration may read
  // like 12ms, 1.5s or 3s.
  EXPECT_TRUE(std::regex_match(out[2], std::regex("  → " + nginx.origin() + "/hook" + p +
                                                  R"(/orders\?a=1 200 OK за \d+(\.\d+)?m?s)")))
      << out[2];
  EXPECT_EQ(r.err, waitingLine(s));
}

TEST(Tail, ForwardSendsPathQueryAndHeadersWithoutHopHeaders) {
  RecordingTarget target;
  HistorySandbox s;
  // The target ends in a slash and the stored path begins with one; the request line below expects
  // them joined by a single slash.
  auto tail = s.start(
      {"tail", "--compact", "--last", "0", s.token(), "--forward", target.origin() + "/in/"});
  ASSERT_TRUE(tail->waitForStderr("(Ctrl+C — выход)\n", kLimit));
  ASSERT_TRUE(s.waitForStreams());
  s.send("/p%20q?z=1&y", "payload", {"X-Signature: abc", "Connection: keep-alive", "TE: trailers"});
  ASSERT_TRUE(tail->waitForStdout(" за ", kLimit)) << tail->stderrText();
  tail->interrupt();
  EXPECT_EQ(tail->wait().exitCode, 0);
  std::vector<std::string> heads = target.heads();
  // One webhook must give exactly one request at the target, so a repeated forward would fail
  // here.
  ASSERT_EQ(heads.size(), 1u);
  std::string head = heads[0];
  // The stored path is taken as text: its "%" is sent escaped.
  EXPECT_THAT(head, HasSubstr("POST /in/t/" + s.token() + "/p%2520q?z=1&y HTTP/1.1\r\n"));
  // The leading line break ties the match to the start of a header line.
  EXPECT_THAT(head, HasSubstr("\r\nX-Signature: abc"));
  EXPECT_THAT(head, HasSubstr("\r\nContent-Length: 7"));
  EXPECT_THAT(head, HasSubstr("\r\nHost: 127.0.0.1:"));
  // TE and Connection concern a single connection and must not be passed on. The second check
  // looks for the sent value, so a Connection header with another value would not fail it.
  EXPECT_THAT(head, Not(HasSubstr("TE:")));
  EXPECT_THAT(head, Not(HasSubstr("keep-alive")));
}

TEST(Tail, ForwardFailuresAreLinesAndTheFeedGoesOn) {
  struct Case {
    std::string target;
    std::string line;  // the start of the failure line on standard error
  } cases[] = {
      {"localhost:3000",
       "  → не удалось переслать: некорректная цель \"localhost:3000\": нужен "
       "http(s)://хост[:порт]\n"},
      {"http://127.0.0.1:" + std::to_string(freePort()), "  → цель не ответила: "},
  };
  for (const Case& c : cases) {
    HistorySandbox s;
    auto tail = s.start({"tail", "--compact", "--last", "0", s.token(), "--forward", c.target});
    ASSERT_TRUE(tail->waitForStderr("(Ctrl+C — выход)\n", kLimit));
    ASSERT_TRUE(s.waitForStreams());
    s.send("/x", "");
    s.send("/y", "");
    ASSERT_TRUE(tail->waitForStdout("/y", kLimit));
    // Searching for both texts joined proves that the first failure comes directly after the
    // waiting line.
    ASSERT_TRUE(tail->waitForStderr(waitingLine(s) + c.line, kLimit)) << tail->stderrText();
    // Ctrl+C during a forward drops its line, so the second one must be out before it.
    size_t second = waitingLine(s).size() + c.line.size();
    // The offset lies past the start of the first failure line, so this can match only the second
    // one.
    ASSERT_TRUE(tail->waitForStderr(c.line, kLimit, second)) << tail->stderrText();
    tail->interrupt();
    RunResult r = tail->wait();
    EXPECT_EQ(r.exitCode, 0);
    std::vector<std::string> err = lines(r.err);
    ASSERT_EQ(err.size(), 3u) << r.err;
    // The newline is put back because the expected text of the first case includes it.
    EXPECT_TRUE((err[1] + "\n").starts_with(c.line)) << err[1];
    EXPECT_TRUE((err[2] + "\n").starts_with(c.line)) << err[2];
  }
}

TEST(Tail, InterruptDuringAForwardEndsQuietly) {
  RecordingTarget silent(false);
  HistorySandbox s;
  auto tail =
      s.start({"tail", "--compact", "--last", "0", s.token(), "--forward", silent.origin()});
  ASSERT_TRUE(tail->waitForStderr("(Ctrl+C — выход)\n", kLimit));
  ASSERT_TRUE(s.waitForStreams());
  s.send("/slow", "");
  ASSERT_TRUE(tail->waitForStdout("/slow", kLimit));
  // Polls for up to two seconds (100 times 20 ms) until the target has received the request.
  // Interrupting earlier could miss the forward this test means to break off.
  for (int i = 0; i < 100 && silent.heads().empty(); ++i) std::this_thread::sleep_for(Millis(20));
  ASSERT_EQ(silent.heads().size(), 1u);
  tail->interrupt();
  RunResult r = tail->wait(Millis(5000));
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, waitingLine(s));
}

TEST(Tail, DeletedEndpointEndsTheFeedWithNotFound) {
  HistorySandbox s;
  auto tail = s.start({"tail", "--compact", s.token()});
  ASSERT_TRUE(tail->waitForStderr("(Ctrl+C — выход)\n", kLimit));
  ASSERT_TRUE(s.waitForStreams());
  s.api("DELETE", "/api/v1/endpoints/" + s.token());
  // No interrupt is sent: tail must end by itself. It reports the lost stream, tries again after
  // the default 1s delay, and then stops because the endpoint is not found, with exit code 5.
  RunResult r = tail->wait();
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_EQ(r.err, waitingLine(s) + "соединение прервано, переподключаюсь через 1s…\nошибка: " +
                       kNotFoundText + "\n");
}

TEST(Tail, StreamTroubleReconnectsAndKeepsTheFeed) {
  HistorySandbox s({"--stream-keepalive", "1"});
  // The idle limit is longer than the keep-alive interval of 1 and shorter than the pauses below.
  // The small first delay of 100ms keeps the reconnects quick.
  auto tail = s.start({"tail", "--compact", s.token()},
                      {{"QUILLMAR_STREAM_IDLE", "1500ms"}, {"QUILLMAR_STREAM_BACKOFF", "100ms"}});
  ASSERT_TRUE(tail->waitForStderr("(Ctrl+C — выход)\n", kLimit));
  ASSERT_TRUE(s.waitForStreams());
  auto hook = [&](const std::string& body) {
    EXPECT_EQ(s.sandbox().post("/_sandbox/streams", body, false), R"({"ok":true})") << body;
  };
  // Keep-alive comments hold the silent stream open past the idle limit.
  std::this_thread::sleep_for(Millis(2500));
  EXPECT_THAT(tail->stderrText(), Not(HasSubstr("соединение прервано")));

  // Odd lines are ignored; the event after them is shown.
  s.send("/one", "");
  ASSERT_TRUE(tail->waitForStdout("/one", kLimit));
  // The \n pairs are JSON escapes that the sandbox turns into line breaks. The text holds data
  // without an event name, an event whose data is not valid JSON, and a comment; none of it may
  // print a line.
  hook(
      R"({"action":"raw","endpoint":")" + s.token() +
      R"(","text":"data: {\"request_id\":1}\n\nevent: request\ndata: nonsense\ndata: {\"request_id\":0}\n: c\n\n"})");
  // An over-long line ends the connection; the next stream request is refused once; then the
  // feed goes on.
  hook(R"({"action":"status","endpoint":")" + s.token() + R"(","status":503})");
  // Sent after the 503 is armed, so that the reconnect this line causes is the request that gets
  // refused.
  hook(R"({"action":"raw","endpoint":")" + s.token() + R"(","text":")" + std::string(70000, 'x') +
       R"(\n"})");
  // The delay doubles with each failure: 100ms after the dropped stream, then 200ms after the
  // refusal. Seeing 200ms therefore shows that both took place.
  ASSERT_TRUE(tail->waitForStderr("переподключаюсь через 200ms…\n", kLimit)) << tail->stderrText();
  // The sandbox notices a closed stream when a keep-alive to it fails.
  std::this_thread::sleep_for(Millis(3000));
  ASSERT_TRUE(s.waitForStreams());
  // Without keep-alives the stream goes idle and is reopened.
  hook(R"({"action":"keepalive","enabled":false})");
  // The delay goes on to 400ms, so reopening the stream without receiving a request did not bring
  // it back to 100ms.
  ASSERT_TRUE(tail->waitForStderr("переподключаюсь через 400ms…\n", kLimit)) << tail->stderrText();
  // Keep-alives must be back before the next wait, or the reopened stream would go idle again.
  hook(R"({"action":"keepalive","enabled":true})");
  std::this_thread::sleep_for(Millis(3000));
  ASSERT_TRUE(s.waitForStreams());
  s.send("/two", "");
  ASSERT_TRUE(tail->waitForStdout("/two", kLimit)) << tail->stderrText();
  tail->interrupt();
  RunResult r = tail->wait();
  EXPECT_EQ(r.exitCode, 0);
  // Just /one and /two: neither the odd events nor the reconnects added or repeated a line.
  EXPECT_EQ(lines(r.out).size(), 2u) << r.out;
}

TEST(Tail, UsageErrors) {
  HistorySandbox s;
  // tail takes one positional token, so the second is refused as a usage error with exit code 2,
  // distinct from the 5 for a missing endpoint.
  RunResult r = s.quillmar({"tail", "a", "b"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_THAT(r.err, HasSubstr("лишние аргументы"));
}

}  // namespace
}  // namespace quillmar::testsupport
