// Feeds arbitrary bytes to the live event stream reader as the service's body, cut into pieces
// at different places: how the body arrives must not change what it means. Every cutting gives
// the same announced numbers in the same order, the same line count and the same outcome, each
// number is 1 or more, and a body read to its end has as many lines as its line feeds say.
// The first byte gives the size of the pieces. (Lines near the 64 KiB line limit are left to
// the unit tests: every input that large costs a fresh mapping under the address sanitizer, a
// hundred times the time of an ordinary one.)
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/stream.h"
#include "support/fuzzing.h"

namespace {

using namespace quillmar;
using fuzzing::check;

struct Outcome {
  std::vector<int64_t> ids;
  size_t lines = 0;
  std::string error;

  bool operator==(const Outcome&) const = default;
};

Outcome scan(std::string_view body, size_t chunk) {
  fuzzing::Chunks pieces(body, chunk);
  Outcome out;
  base::Status err =
      apiclient::scanEvents([&](char* buf, size_t n) { return pieces.read(buf, n); },
                            [&](int64_t id) { out.ids.push_back(id); }, [&] { ++out.lines; });
  out.error = err.message();
  return out;
}

// The lines a complete read delivers: one per line feed, and the rest when it is not empty.
size_t linesOf(std::string_view body) {
  size_t n = 0;
  for (char c : body) n += c == '\n';
  return n + (!body.empty() && body.back() != '\n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body = fuzzing::text(data + 1, size - 1);
  size_t chunk = 1 + data[0] % 16;

  Outcome whole = scan(body, body.size());
  for (int64_t id : whole.ids) check(id >= 1, "announced numbers are 1 or more");
  check(whole.error.empty() && whole.lines == linesOf(body), "every line within the limit is read");
  check(scan(body, chunk) == whole, "the cutting of the body does not change its events");
  check(scan(body, 1) == whole, "a body read byte by byte gives the same events");
  return 0;
}
