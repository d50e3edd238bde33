/*
 * Turns a server-sent event body into handler calls on the calling thread. `Stream` opens the
 * response, `readEventsIdle` puts a deadline on its reads, and `scanEvents` cuts the bytes into
 * lines for `EventParser`, which keeps the event name between them. The deadline is a local of
 * `readEventsIdle` shared by reference with its lambdas: the read obeys it, the line and handler
 * callbacks move it forward.
 */
#include "apiclient/stream.h"

#include <string>

#include "base/strings.h"
#include "json/json.h"

namespace quillmar::apiclient {

const base::Error ErrEventLineTooLong = base::Error::New("apiclient: event line too long");

namespace {

struct Announcement {
  int64_t RequestID = 0;
};
constexpr auto jsonMembers(const Announcement*) {
  return json::members(json::field("request_id", &Announcement::RequestID));
}

// The event state of one connection: the name in force until the next empty line.
class EventParser {
 public:
  explicit EventParser(const RequestHandler& handler) : handler_(handler) {}

  void line(std::string_view text) {
    if (text.empty()) {
      event_.clear();
    } else if (text.starts_with("event:")) {
      event_ = std::string(base::trimSpace(text.substr(6)));
    } else if (text.starts_with("data:") && event_ == "request") {
      Announcement a;
      // A missing member leaves RequestID at its default 0, so the range check drops `{}` along
      // with 0 and negative numbers.
      if (!json::decode(base::trimSpace(text.substr(5)), a) && a.RequestID >= 1)
        handler_(a.RequestID);
    }
  }

 private:
  const RequestHandler& handler_;
  std::string event_;
};

}  // namespace

base::Status scanEvents(const ByteSource& read, const RequestHandler& handler,
                        const std::function<void()>& activity) {
  EventParser parser(handler);
  auto deliver = [&](std::string_view text) {
    if (activity) activity();
    // Without this the blank line of a CR LF stream would arrive as "\r" and not end the event.
    if (text.ends_with('\r')) text.remove_suffix(1);
    parser.line(text);
  };
  std::string pending;  // the start of a line whose terminator has not arrived yet
  char chunk[16 * 1024];
  while (true) {
    auto n = read(chunk, sizeof chunk);
    if (!n) return n.error();
    if (*n == 0) break;
    std::string_view data(chunk, *n);
    while (!data.empty()) {
      size_t lf = data.find('\n');
      size_t take = lf == std::string_view::npos ? data.size() : lf;
      // Checked before anything is appended, with 1 added for the line feed: 65535 bytes plus LF
      // pass, 65536 bytes fail even while no LF has come. A CR counts as part of the line.
      if (pending.size() + take + 1 > kMaxEventLine) return ErrEventLineTooLong;
      if (lf == std::string_view::npos) {
        pending.append(data);
        break;
      }
      if (pending.empty()) {
        deliver(data.substr(0, lf));
      } else {
        pending.append(data.substr(0, lf));
        // The view passed on points into `pending`, so the clear has to come afterwards.
        deliver(pending);
        pending.clear();
      }
      data.remove_prefix(lf + 1);
    }
  }
  if (!pending.empty()) deliver(pending);
  return {};
}

void resetTimer(std::chrono::steady_clock::time_point& deadline, base::Duration limit) {
  deadline = std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
}

base::Status readEventsIdle(net::Response& body, base::Duration idle,
                            const RequestHandler& handler) {
  std::chrono::steady_clock::time_point deadline;
  resetTimer(deadline, idle);
  auto read = [&](char* buf, size_t n) -> base::Result<size_t> {
    // Bytes that complete no line leave the deadline where it was, so a line that trickles in must
    // still finish in time.
    auto got = body.readBy(buf, n, deadline);
    if (!got && base::is(got.error(), net::ErrReadDeadline)) return base::fail(ErrStreamIdle);
    return got;
  };
  auto handle = [&](int64_t id) {
    handler(id);
    resetTimer(deadline, idle);
  };
  return scanEvents(read, handle, [&] { resetTimer(deadline, idle); });
}

base::Status Stream(const Client& client, const base::Context& ctx, std::string_view endpointToken,
                    const RequestHandler& handler) {
  auto body = client.Do(ctx, client.stream(), paths::stream(endpointToken));
  if (!body) return body.error();
  return readEventsIdle(*body, client.streamIdle(), handler);
}

}  // namespace quillmar::apiclient
