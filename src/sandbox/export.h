// The export download: an endpoint's stored requests of a period as JSON Lines or HAR 1.2,
// written piece by piece from the store while the answer is sent, and the test hook that fills
// an endpoint with synthetic requests. Networking-free, like the routes in service.cc.
#pragma once

#include <string>

#include "sandbox/exchange.h"
#include "sandbox/store.h"

namespace quillmar::sandbox {

// GET /api/v1/endpoints/{token}/export?format=jsonl|har&from=&to=&limit= for `accountID`. The
// requests of [from, to), the newest `limit` of them (at most the store's export cap), oldest
// first; the cap is announced in X-Export-Limit. `origin` completes URLs of requests stored
// without a Host header.
HttpResponse exportAnswer(Store& store, const std::string& accountID, const std::string& token,
                          const std::string& query, const std::string& origin);

// POST /_sandbox/generate {"endpoint": token, "count": N, "body_bytes": B, "step_ms": S}:
// stores N synthetic JSON requests with bodies of about B bytes, received S ms apart and ending
// now, so that tests and benchmarks get a large history without sending it.
HttpResponse generateHook(Store& store, const HttpRequest& r);

}  // namespace quillmar::sandbox
