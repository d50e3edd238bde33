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
  int64_t PingSec = 0;                  // welcome
  int64_t DeliverTimeoutSec = 0;        // welcome
  std::string DeliveryID{};             // request, response, error about a delivery
  std::string Method{};                 // request
  std::string Path{};                   // request
  std::string Query{};                  // request, without the leading "?"
  std::vector<Pair> Headers{};          // request, response
  std::string Body{};                   // request, response: raw bytes
  int64_t Status = 0;                   // response
  std::string Reason{};                 // error, bye
  std::string Message{};                // error
  bool operator==(const Frame&) const = default;
};

constexpr auto jsonMembers(const Pair*) {
  return json::members(json::field("name", &Pair::Name), json::field("value", &Pair::Value));
}

constexpr auto jsonMembers(const Frame*) {
  using json::field, json::omitEmpty;
  return json::members(
      field("type", &Frame::Type), field("version", &Frame::Version, omitEmpty),
      field("os", &Frame::OS, omitEmpty), field("endpoint", &Frame::Endpoint, omitEmpty),
      field("target", &Frame::Target, omitEmpty), field("features", &Frame::Features, omitEmpty),
      field("session_id", &Frame::SessionID, omitEmpty),
      field("ping_sec", &Frame::PingSec, omitEmpty),
      field("deliver_timeout_sec", &Frame::DeliverTimeoutSec, omitEmpty),
      field("delivery_id", &Frame::DeliveryID, omitEmpty),
      field("method", &Frame::Method, omitEmpty), field("path", &Frame::Path, omitEmpty),
      field("query", &Frame::Query, omitEmpty), field("headers", &Frame::Headers, omitEmpty),
      field("body", &Frame::Body, json::FieldFlags(omitEmpty | json::base64)),
      field("status", &Frame::Status, omitEmpty), field("reason", &Frame::Reason, omitEmpty),
      field("message", &Frame::Message, omitEmpty));
}

// The JSON text of one frame. The body is base64-encoded straight into the output, so a large
// body costs its encoded size once, not twice.
std::string Encode(const Frame& f);
// Decodes one message into a fresh frame.
base::Result<Frame> Decode(std::string_view message);

}  // namespace quillmar::wire
