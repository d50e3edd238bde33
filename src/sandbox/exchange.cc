/*
 * Finds a request header by scanning in received order; the returned view points into the request.
 */
#include "sandbox/exchange.h"

#include "base/strings.h"

namespace quillmar::sandbox {

std::string_view HttpRequest::header(std::string_view name) const {
  for (const Pair& h : headers) {
    if (base::equalFoldASCII(h.name, name)) return h.value;
  }
  return {};
}

}  // namespace quillmar::sandbox
