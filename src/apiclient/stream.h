// The endpoint's live event stream: every request the service stores is announced by its number
// as a server-sent event ("event: request", "data: {\"request_id\":N}").
//
// One thread does it all: the body is pulled from the HTTP core with a read deadline, lines are
// parsed as they arrive and each announcement is handled before the next read. The idle watch
// is that deadline, restarted after every line and after every handler call, so silence is
// measured since the last line or the end of the last handler call and the handler's own time
// never counts. Nothing found in the body can be lost at its end: a number is handled before
// the read that would see the end is even made.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "apiclient/client.h"
#include "base/context.h"
#include "base/error.h"
#include "net/http.h"

namespace quillmar::apiclient {

// Receives an announced request number (1 or more), on the thread that reads the stream.
using RequestHandler = std::function<void(int64_t id)>;
// Reads up to `n` bytes into `buf`; 0 at the end of the input.
using ByteSource = std::function<base::Result<size_t>(char* buf, size_t n)>;

// A line with its terminator must fit in this many bytes.
inline constexpr size_t kMaxEventLine = 65536;

// "apiclient: event line too long"
extern const base::Error ErrEventLineTooLong;

// Opens GET /api/v1/endpoints/{token}/stream with the client's stream HTTP client and handles
// its events until the stream ends: no error for a clean end; otherwise the APIError (401 and
// 404 match ErrTokenRejected and ErrNotFound), "apiclient: server unreachable: ...", a read
// failure, ErrEventLineTooLong or ErrStreamIdle after the client's idle limit of silence.
base::Status Stream(const Client& client, const base::Context& ctx, std::string_view endpointToken,
                    const RequestHandler& handler);

// Handles the events of an open stream body, ending with ErrStreamIdle when no line arrives
// for `idle` outside the handler's own time.
base::Status readEventsIdle(net::Response& body, base::Duration idle,
                            const RequestHandler& handler);

// Parses the event stream from `read` line by line (LF or CR LF, the last line may lack its
// terminator): "event:" names the current event until the next empty line; each "data:" line of
// an event named "request" whose JSON object holds a "request_id" of 1 or more calls `handler`;
// everything else is ignored. `activity`, when set, is called for every line before it is
// parsed. No error at the end of the input; the read failure or ErrEventLineTooLong otherwise.
base::Status scanEvents(const ByteSource& read, const RequestHandler& handler,
                        const std::function<void()>& activity = {});

// The idle watch's clock: starts it again with the full `limit` from now, forgetting how much of
// the previous run was used up.
void resetTimer(std::chrono::steady_clock::time_point& deadline, base::Duration limit);

}  // namespace quillmar::apiclient
