/*
 * Checks the stream reader at two levels. The ScanEvents tests feed strings straight to the parser
 * through a fake byte source, with no socket or clock. The others run `Stream` against a scripted
 * loopback server, where pauses between pieces are set against the idle limit; they depend on real
 * time, so each pause is kept well away from the limit it is compared with.
 */
#include "apiclient/stream.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "apiclient/teststream.h"

namespace quillmar::apiclient {
namespace {

using namespace std::chrono_literals;

// Feeds `text` to scanEvents `step` bytes per read, so that lines arrive split across reads.
std::vector<int64_t> announced(const std::string& text, size_t step,
                               base::Status* status = nullptr) {
  size_t at = 0;
  ByteSource read = [&](char* buf, size_t n) -> base::Result<size_t> {
    // Once the text is used up the minimum is 0, which `scanEvents` takes as the end of the input.
    size_t k = std::min({n, step, text.size() - at});
    std::copy_n(text.data() + at, k, buf);
    at += k;
    return k;
  };
  std::vector<int64_t> ids;
  base::Status err = scanEvents(read, [&](int64_t id) { ids.push_back(id); });
  if (status) *status = err;
  return ids;
}

// An expected list holds the numbers in the order they are handled. In the bad payload case 0 and
// -3 fail the range check, the string "5", the empty object and the non-JSON text give no number,
// and 6 still gets through: one bad line neither stops the scan nor clears the event name.
TEST(ScanEvents, LineSequencesToAnnouncedNumbers) {
  struct Case {
    std::string name;
    std::string stream;
    std::vector<int64_t> want;
  } cases[] = {
      {"plain event", "event: request\ndata: {\"request_id\":42}\n\n", {42}},
      {"no space, CR LF, extra members, any case",
       "event:request\r\ndata:{\"Request_ID\":7,\"x\":[1]}\r\n\r\n",
       {7}},
      {"other event name", "event: ping\ndata: {\"request_id\":42}\n\n", {}},
      {"data before any event", "data: {\"request_id\":42}\n\nevent: request\n\n", {}},
      {"blank line between event and data", "event: request\n\ndata: {\"request_id\":42}\n", {}},
      {"two data lines",
       "event: request\ndata: {\"request_id\":1}\ndata: {\"request_id\":2}\n\n",
       {1, 2}},
      {"bad payloads are skipped",
       "event: request\ndata: {\"request_id\":0}\ndata: {\"request_id\":-3}\n"
       "data: {\"request_id\":\"5\"}\ndata: {}\ndata: not json\ndata: {\"request_id\":6}\n\n",
       {6}},
      {"comments, id and retry ignored",
       ": keep-alive\nid: 9\nretry: 10\nevent: request\n: inside\ndata: {\"request_id\":3}\n",
       {3}},
      {"missing final line feed", "event: request\ndata: {\"request_id\":11}", {11}},
      {"name stays until the empty line",
       "event: request\ndata: {\"request_id\":1}\nid: 1\ndata: {\"request_id\":2}\n\n"
       "data: {\"request_id\":3}\n",
       {1, 2}},
  };
  for (const Case& c : cases) {
    // One byte per read splits every line, and even CR from LF, so the pending buffer does the
    // work; the full size delivers the whole stream in one read and takes the path without it.
    for (size_t step : {size_t{1}, size_t{5}, c.stream.size()}) {
      base::Status err;
      EXPECT_EQ(announced(c.stream, step, &err), c.want) << c.name << " step " << step;
      EXPECT_FALSE(err) << c.name;
    }
  }
}

TEST(ScanEvents, LineLimitCountsTheTerminator) {
  // The colon, 65534 letters and the line feed make exactly 65536 bytes, the longest line
  // accepted.
  std::string fits = "event: request\n:" + std::string(kMaxEventLine - 2, 'x') + "\n" +
                     "data: {\"request_id\":1}\n";
  base::Status err;
  EXPECT_EQ(announced(fits, 4096, &err), std::vector<int64_t>{1});
  EXPECT_FALSE(err);

  // One letter more makes 65537 bytes. Number 1 was handled before the long line was met and stays
  // handled; number 2 lies behind the error and is not reached.
  std::string tooLong =
      "event: request\ndata: {\"request_id\":1}\n:" + std::string(kMaxEventLine - 1, 'x') +
      "\ndata: {\"request_id\":2}\n";
  EXPECT_EQ(announced(tooLong, 4096, &err), std::vector<int64_t>{1});
  EXPECT_TRUE(base::is(err, ErrEventLineTooLong)) << err.message();
  // The same without any line feed at all.
  EXPECT_TRUE(announced(std::string(kMaxEventLine, 'x'), 4096, &err).empty());
  // Fifteen reads leave 61440 bytes pending; the sixteenth would make 65536 plus the terminator,
  // so the error comes without waiting for a line end.
  EXPECT_TRUE(base::is(err, ErrEventLineTooLong));
}

using apitest::ScriptedStream;
const std::string& kHead = apitest::kStreamHead;
std::string event(int64_t id) {
  return "event: request\ndata: {\"request_id\":" + std::to_string(id) + "}\n\n";
}

// Sets the limit through the client's settings, so that the tests also cover how `Stream` passes
// it on.
base::Status streamWithIdle(const ScriptedStream& server, base::Duration idle,
                            const RequestHandler& handler) {
  settings::Values s;
  s.StreamIdle = idle;
  Client client = New(server.origin(), "tok", s);
  return Stream(client, base::Context::Background(), "ep", handler);
}

TEST(ReadEventsIdle, SilenceEndsTheStreamButCommentsKeepItAlive) {
  // The second event is due long after the 300 ms limit, so the stream must end with only the
  // first one handled.
  ScriptedStream silent(kHead, {{0ms, event(1)}, {2000ms, event(2)}});
  std::vector<int64_t> ids;
  base::Status err = streamWithIdle(silent, 300ms, [&](int64_t id) { ids.push_back(id); });
  EXPECT_TRUE(base::is(err, ErrStreamIdle)) << err.message();
  EXPECT_EQ(err.message(), "apiclient: stream idle");
  EXPECT_EQ(ids, std::vector<int64_t>{1});

  std::vector<ScriptedStream::Step> steps;
  // Eight comments and the event come 150 ms apart, 1350 ms in all. That is far beyond the 400 ms
  // limit, but no single gap reaches it, and the server's close then counts as a clean end.
  for (int i = 0; i < 8; ++i) steps.push_back({150ms, ":\n"});
  steps.push_back({150ms, event(5)});
  ScriptedStream commented(kHead, steps);
  ids.clear();
  err = streamWithIdle(commented, 400ms, [&](int64_t id) { ids.push_back(id); });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(ids, std::vector<int64_t>{5});
}

TEST(ReadEventsIdle, HandlerTimeIsNotSilence) {
  // The second event comes 600 ms after the first; the first handler call takes 450 ms of it.
  // Counted from the end of that call, the 300 ms limit is not reached.
  ScriptedStream server(kHead, {{0ms, event(1)}, {600ms, event(2)}});
  std::vector<int64_t> ids;
  base::Status err = streamWithIdle(server, 300ms, [&](int64_t id) {
    ids.push_back(id);
    // The call alone outlasts the limit, so the restart made before it is no longer enough; the
    // one made after it leaves about 150 ms of silence to the next event.
    if (id == 1) std::this_thread::sleep_for(450ms);
  });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2}));
}

TEST(ReadEventsIdle, EveryAnnouncementBeforeTheEndIsHandled) {
  // All three events go out in one piece and the server closes at once, most likely while the
  // first handler call still sleeps. Numbers 2 and 3 must come out of what was already received.
  ScriptedStream server(kHead, {{0ms, event(1) + event(2) + event(3)}});
  std::vector<int64_t> ids;
  base::Status err = streamWithIdle(server, 5s, [&](int64_t id) {
    std::this_thread::sleep_for(100ms);
    ids.push_back(id);
  });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3}));
}

TEST(Stream, StatusesBecomeTheirKinds) {
  struct Case {
    std::string status;
    const base::Error* kind;
  } cases[] = {{"401 Unauthorized", &ErrTokenRejected}, {"404 Not Found", &ErrNotFound}};
  for (const Case& c : cases) {
    // With no steps the server closes right after the head, and the zero length makes the answer
    // complete without a body.
    ScriptedStream server(
        "HTTP/1.1 " + c.status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", {});
    base::Status err = streamWithIdle(server, 5s, [](int64_t) {});
    EXPECT_TRUE(base::is(err, *c.kind)) << c.status << ": " << err.message();
  }
  // Nothing is expected to listen on port 1, so the connection is refused before any HTTP answer
  // exists.
  settings::Values s;
  Client refused = New("http://127.0.0.1:1", "tok", s);
  base::Status err = Stream(refused, base::Context::Background(), "ep", [](int64_t) {});
  EXPECT_TRUE(base::is(err, ErrServerUnreachable)) << err.message();
}

}  // namespace
}  // namespace quillmar::apiclient
