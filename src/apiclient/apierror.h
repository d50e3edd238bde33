// The error model of the service API: APIError for any answer outside 2xx, and the sentinels
// that the rest of the program tests against.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace quillmar::apiclient {

extern const base::Error ErrTokenRejected;      // "apiclient: token rejected"
extern const base::Error ErrNotFound;           // "apiclient: not found"
extern const base::Error ErrServerUnreachable;  // "apiclient: server unreachable"
extern const base::Error ErrResponseTooLarge;   // "apiclient: response too large"
extern const base::Error ErrStreamIdle;         // "apiclient: stream idle"
extern const base::Error ErrMalformedMCP;       // "apiclient: malformed mcp response"

struct APIError {
  int Status = 0;
  std::string Reason;      // "reason" of the error body, empty when absent or unreadable
  int64_t Interval = 0;    // "interval" of the error body, seconds
  int64_t RetryAfter = 0;  // Retry-After header as whole seconds, 0 when absent or not a number

  // 401 matches ErrTokenRejected and 404 ErrNotFound; nothing else matches a sentinel.
  bool Is(const base::Error& target) const;
  std::string message() const;
};

// Wraps an APIError into an Error whose message is APIError::message().
base::Error makeAPIError(APIError e);

}  // namespace quillmar::apiclient
