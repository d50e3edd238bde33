/*
 * Ties HTTP statuses to error values that the rest of the program can test for. An answer keeps
 * its status and reason in an APIError, and Is lets that same error also match a sentinel.
 */
#include "apiclient/apierror.h"

#include <fmt/format.h>

namespace quillmar::apiclient {

const base::Error ErrTokenRejected = base::Error::New("apiclient: token rejected");
const base::Error ErrNotFound = base::Error::New("apiclient: not found");
const base::Error ErrServerUnreachable = base::Error::New("apiclient: server unreachable");
const base::Error ErrResponseTooLarge = base::Error::New("apiclient: response too large");
const base::Error ErrStreamIdle = base::Error::New("apiclient: stream idle");
const base::Error ErrMalformedMCP = base::Error::New("apiclient: malformed mcp response");

bool APIError::Is(const base::Error& target) const {
  return (Status == 401 && target.same(ErrTokenRejected)) ||
         (Status == 404 && target.same(ErrNotFound));
}

std::string APIError::message() const {
  if (!Reason.empty()) return fmt::format("apiclient: {} (status {})", Reason, Status);
  return fmt::format("apiclient: unexpected status {}", Status);
}

base::Error makeAPIError(APIError e) {
  // The text is built before the move: inside one call, the unspecified order of arguments could
  // empty Reason first.
  std::string msg = e.message();
  return base::Error::With(std::move(e), std::move(msg));
}

}  // namespace quillmar::apiclient
