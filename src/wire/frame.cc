#include "wire/frame.h"

namespace quillmar::wire {

namespace {

size_t encodedSizeHint(const Frame& f) {
  size_t headers = 0;
  for (const Pair& p : f.Headers) headers += p.Name.size() + p.Value.size() + 32;
  return 512 + headers + f.Path.size() + f.Query.size() + f.Message.size() +
         (f.Body.size() + 2) / 3 * 4;
}

}  // namespace

std::string Encode(const Frame& f) {
  std::string out;
  out.reserve(encodedSizeHint(f));
  json::Writer w(out);
  w.value(f);
  return out;
}

base::Result<Frame> Decode(std::string_view message) {
  Frame f;
  if (base::Error err = json::decode(message, f)) return base::fail(err);
  return f;
}

}  // namespace quillmar::wire
