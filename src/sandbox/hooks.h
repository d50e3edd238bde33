// The test-hook control API under "/_sandbox/" and the state behind it: scripted faults per
// path and a log of what the sandbox received. Only a sandbox started with --test-hooks serves
// it. Networking-free, like the routes in service.h.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/exchange.h"
#include "sandbox/store.h"

namespace quillmar::sandbox {

class StreamHub;

// What to do to one answer. Without a status the route answers as usual and the rest (extra
// headers, delay, drop) is applied to that answer; with one, the route is not run at all.
struct Fault {
  std::string method;  // empty: any method
  std::string path;    // exact request path
  int count = 1;       // answers still to affect
  std::optional<int> status;
  std::vector<Pair> headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  bool drop = false;
  // Sends the answer with chunked transfer coding as these pieces instead of its body.
  std::optional<std::vector<std::string>> chunks;
  // Sends only the first this many bytes of a chunked body, as one piece, and hangs up.
  std::optional<size_t> cutAfter;
};

class FaultTable {
 public:
  void add(Fault fault);
  void clear();
  // Takes one use of the oldest fault matching the request, if any.
  std::optional<Fault> take(const std::string& method, const std::string& path);

 private:
  std::mutex mu_;
  std::vector<Fault> faults_;
};

// Applies a fault to the route's own answer (when the fault has no status of its own).
HttpResponse applyFault(const Fault& fault, HttpResponse answer);
// The whole answer of a fault that has a status.
HttpResponse faultAnswer(const Fault& fault);

// The last requests the sandbox received, oldest first, bounded in count and body size.
class ReceivedLog {
 public:
  static constexpr size_t kMaxEntries = 1000;
  static constexpr size_t kMaxBody = 64 * 1024;

  void add(HttpRequest request);
  std::vector<HttpRequest> all() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::deque<HttpRequest> entries_;
};

// What the control API acts on besides its own state; the hubs may be absent.
struct HookTargets {
  std::string accountID;  // the account device logins are approved for
  TunnelHub* tunnels = nullptr;
  StreamHub* streams = nullptr;
};

class TestHooks {
 public:
  TestHooks(Store& store, HookTargets targets);

  // Answers a request under "/_sandbox/".
  HttpResponse control(const HttpRequest& r);
  // Logs a request to any other path and takes the fault scripted for it, if any.
  std::optional<Fault> arrived(const HttpRequest& r);

 private:
  HttpResponse faults(const HttpRequest& r);
  HttpResponse streams(const HttpRequest& r);
  HttpResponse device(const HttpRequest& r);
  HttpResponse received(const HttpRequest& r);
  Pair shownHeader(const Pair& header) const;

  Store& store_;
  HookTargets targets_;
  FaultTable faults_;
  ReceivedLog received_;
};

}  // namespace quillmar::sandbox
