// One HTTP exchange as the sandbox's routes see it, free of any networking library: the server
// fills a HttpRequest from the wire and writes back whatever HttpResponse the handler gives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/store.h"

namespace quillmar::sandbox {

struct HttpRequest {
  std::string method;
  std::string target;         // as sent: path and query
  std::string path;           // target before "?"
  std::string query;          // target after "?", without it
  std::string httpVersion;    // "HTTP/1.1"
  std::vector<Pair> headers;  // in the order received, names as sent
  std::string body;           // at most BodyLimits::keep bytes
  int64_t bodySize = 0;       // bytes the sender sent
  bool bodyTruncated = false;
  std::string remoteIP;

  // The first header with this name (case-insensitive), or empty.
  std::string_view header(std::string_view name) const;
};

// A body whose end is not known when the answer starts (a live feed). The server asks for one
// piece at a time; the producer hands it to `give` once, from any thread, or std::nullopt when
// the body is complete.
class ChunkSource {
 public:
  using Give = std::function<void(std::optional<std::string>)>;
  virtual ~ChunkSource() = default;
  virtual void next(Give give) = 0;
};

struct HttpResponse {
  int status = 200;
  std::vector<Pair> headers;
  std::string body;
  // When set, the body is sent from here with chunked transfer coding, a chunk per piece, and
  // `body` is ignored.
  std::shared_ptr<ChunkSource> chunks;
  // Test faults: wait this long before answering (before each piece of a chunked body); cut the
  // connection after half the body (after the first piece of a chunked one).
  std::chrono::milliseconds delay{0};
  bool drop = false;
};

// How much of a request body the handler wants: `keep` bytes are stored, the rest is read and
// discarded; a body longer than `refuseAbove` is not read at all but answered with 413.
struct BodyLimits {
  size_t keep = 0;
  uint64_t refuseAbove = 0;
};

// Largest body read for anything but ingest (API calls, forms, hooks).
inline constexpr size_t kMaxAPIBody = 1 << 20;
// Ingest bodies above this are refused outright; below it everything past the store's body cap
// is read and dropped.
inline constexpr uint64_t kMaxIngestBody = uint64_t{1} << 30;

// Gives the answer to a request exactly once, from any thread.
using Respond = std::function<void(HttpResponse)>;

class TunnelHub;

class Handler {
 public:
  virtual ~Handler() = default;
  // The tunnel sessions that WebSocket upgrades to the tunnel path are handed to, if any.
  virtual TunnelHub* tunnels() { return nullptr; }
  // Decided from the request line and headers, before the body is read.
  virtual BodyLimits bodyLimits(const HttpRequest& head) const = 0;
  // May answer at once or later (a request handed on to another party); `respond` must be
  // called exactly once.
  virtual void handle(HttpRequest request, Respond respond) = 0;
};

}  // namespace quillmar::sandbox
