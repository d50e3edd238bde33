// Feeds arbitrary bytes to the frame decoder, as the service (or anything pretending to be it)
// can send any message. A frame that decodes must encode to text that decodes to the same frame,
// and the in-place body encoding must match the plain JSON writer's.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.h"
#include "wire/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmar;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<wire::Frame> frame = wire::Decode(text);
  if (!frame) return 0;
  std::string encoded = wire::Encode(*frame);
  if (encoded != json::encode(*frame)) std::abort();
  base::Result<wire::Frame> again = wire::Decode(encoded);
  if (!again || !(*again == *frame)) std::abort();
  return 0;
}
