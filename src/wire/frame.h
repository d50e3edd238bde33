// The tunnel's message format: every message in either direction is one Frame, one JSON object
// per WebSocket message. Writing leaves out empty members (except "type") in declaration order
// and carries the body as standard base64; reading matches member names without regard to case,
// ignores unknown members, reads null as empty, and fails the whole frame on a member of the
// wrong type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace quillmar::wire {

// One header line; a name may occur in several pairs.
struct Pair {
  std::string Name{};
  std::string Value{};
  bool operator==(const Pair&) const = default;
};

struct Frame {
  std::string Type{};                   // "hello", "welcome", "request", "response", "error", "bye"
  std::string Version{};                // hello
  std::string OS{};                     // hello
  std::string Endpoint{};               // hello
  std::string Target{};                 // hello
  std::vector<std::string> Features{};  // hello, welcome
  std::string SessionID{};              // welcome
  int64_t PingSec = 0;                // welcome
  int64_t DeliverTimeoutSec = 0;      // welcome
  std::string DeliveryID{};             // request, response, error about a delivery
  std::string Method{};                 // request
  std::string Path{};                   // request
  std::string Query{};                  // request, without the leading "?"
  std::vector<Pair> Headers{};          // request, response
  std::string Body{};                   // request, response: raw bytes
  int64_t Status = 0;                 // response
  std::string Reason{};                 // error, bye
  std::string Message{};                // error
  bool operator==(const Frame&) const = default;
};

bool fromJSON(const json::Value& v, Pair& p, json::Path path);
void toJSON(json::Writer& w, const Pair& p);
bool fromJSON(const json::Value& v, Frame& f, json::Path path);
void toJSON(json::Writer& w, const Frame& f);

// The JSON text of one frame. The body is base64-encoded straight into the output, so a large
// body costs its encoded size once, not twice.
std::string Encode(const Frame& f);
// Decodes one message into a fresh frame.
base::Result<Frame> Decode(std::string_view message);

}  // namespace quillmar::wire
