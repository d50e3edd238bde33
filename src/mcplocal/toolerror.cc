/*
 * Builds tool failures; the text is copied from the reason before the reason moves into the
 * toolError.
 */
#include "mcplocal/toolerror.h"

namespace quillmar::mcplocal {

base::Error toolFailure(std::string reason, std::string detail, std::string hint) {
  std::string text = reason;
  return base::Error::With(toolError{std::move(reason), std::move(detail), std::move(hint)},
                           std::move(text));
}

}  // namespace quillmar::mcplocal
