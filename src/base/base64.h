// Standard base64 (RFC 4648 alphabet with '+', '/' and '=' padding), as bodies travel in tunnel
// frames and JSON byte fields.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmar::base::base64 {

std::string encode(std::string_view data);

// Decodes padded standard base64. Line breaks (\r, \n) are skipped, as common encoders wrap long
// output; any other byte outside the alphabet, a missing or misplaced '=', or a length that is
// not a multiple of four fails with the offset of the offending input byte.
Result<std::string> decode(std::string_view text);

}  // namespace quillmar::base::base64
