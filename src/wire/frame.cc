#include "wire/frame.h"

#include "base/base64.h"

namespace quillmar::wire {

namespace {

// Encodes in chunks whose length is a multiple of three: their encodings join without padding
// in between, and no second full-size copy of the body is ever made.
void appendBase64(std::string& out, std::string_view data) {
  constexpr size_t kChunk = 3 * 64 * 1024;
  for (size_t at = 0; at < data.size(); at += kChunk) {
    out += base::base64::encode(data.substr(at, kChunk));
  }
}

size_t encodedSizeHint(const Frame& f) {
  size_t headers = 0;
  for (const Pair& p : f.Headers) headers += p.Name.size() + p.Value.size() + 32;
  return 512 + headers + f.Path.size() + f.Query.size() + f.Message.size() + (f.Body.size() + 2) / 3 * 4;
}

void writeMembers(json::Writer& w, const Frame& f, std::string* direct) {
  w.member("type", f.Type);
  w.memberOmitEmpty("version", f.Version);
  w.memberOmitEmpty("os", f.OS);
  w.memberOmitEmpty("endpoint", f.Endpoint);
  w.memberOmitEmpty("target", f.Target);
  w.memberOmitEmpty("features", f.Features);
  w.memberOmitEmpty("session_id", f.SessionID);
  w.memberOmitEmpty("ping_sec", f.PingSec);
  w.memberOmitEmpty("deliver_timeout_sec", f.DeliverTimeoutSec);
  w.memberOmitEmpty("delivery_id", f.DeliveryID);
  w.memberOmitEmpty("method", f.Method);
  w.memberOmitEmpty("path", f.Path);
  w.memberOmitEmpty("query", f.Query);
  w.memberOmitEmpty("headers", f.Headers);
  if (!f.Body.empty()) {
    w.key("body");
    if (direct) {
      // The writer places the opening quote as a value; the base64 alphabet needs no
      // escaping, so the rest goes straight into the output.
      w.raw("\"");
      appendBase64(*direct, f.Body);
      *direct += '"';
    } else {
      w.string(base::base64::encode(f.Body));
    }
  }
  w.memberOmitEmpty("status", f.Status);
  w.memberOmitEmpty("reason", f.Reason);
  w.memberOmitEmpty("message", f.Message);
}

}  // namespace

bool fromJSON(const json::Value& v, Pair& p, json::Path path) {
  json::ObjectMapper o(v, path);
  return o && o.map("name", p.Name) && o.map("value", p.Value);
}

void toJSON(json::Writer& w, const Pair& p) {
  w.object([&] {
    w.member("name", p.Name);
    w.member("value", p.Value);
  });
}

bool fromJSON(const json::Value& v, Frame& f, json::Path path) {
  json::ObjectMapper o(v, path);
  std::string body;
  bool ok = o && o.map("type", f.Type) && o.map("version", f.Version) && o.map("os", f.OS) &&
            o.map("endpoint", f.Endpoint) && o.map("target", f.Target) &&
            o.map("features", f.Features) && o.map("session_id", f.SessionID) &&
            o.map("ping_sec", f.PingSec) && o.map("deliver_timeout_sec", f.DeliverTimeoutSec) &&
            o.map("delivery_id", f.DeliveryID) && o.map("method", f.Method) &&
            o.map("path", f.Path) && o.map("query", f.Query) && o.map("headers", f.Headers) &&
            o.map("body", body) && o.map("status", f.Status) && o.map("reason", f.Reason) &&
            o.map("message", f.Message);
  if (!ok) return false;
  base::Result<std::string> bytes = base::base64::decode(body);
  if (!bytes) return path.field("body").report(bytes.error().message());
  f.Body = std::move(*bytes);
  return true;
}

void toJSON(json::Writer& w, const Frame& f) {
  w.object([&] { writeMembers(w, f, nullptr); });
}

std::string Encode(const Frame& f) {
  std::string out;
  out.reserve(encodedSizeHint(f));
  json::Writer w(out);
  w.object([&] { writeMembers(w, f, &out); });
  return out;
}

base::Result<Frame> Decode(std::string_view message) {
  Frame f;
  if (base::Error err = json::decode(message, f)) return base::fail(err);
  return f;
}

}  // namespace quillmar::wire
