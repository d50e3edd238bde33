/*
 * Builds errors whose text is fixed at creation, and searches finished errors for time-outs. The
 * text of a NetError becomes the tail of the RequestError wrapped around it, while the cause
 * itself is kept beside the text for later searches.
 */
#include "net/errors.h"

#include <fmt/format.h>

#include "net/url.h"

namespace quillmar::net {

std::string NetError::message() const {
  std::string text = Detail.empty() ? (Timeout ? "i/o timeout" : "failed") : Detail;
  if (Addr.empty()) return fmt::format("{}: {}", Op, text);
  return fmt::format("{} {}: {}", Op, Addr, text);
}

// The text is taken before `e` is moved into the payload.
base::Error makeNetError(NetError e, std::vector<base::Error> causes) {
  std::string msg = e.message();
  return base::Error::With(std::move(e), std::move(msg), std::move(causes));
}

namespace {
// Only ASCII capitals after the first letter change: "GET" gives "Get", "pOST" gives "post".
std::string methodWord(const std::string& method) {
  // Requests are named the way people read them in logs: "Get", "Post".
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    out += i == 0 ? c : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}
}  // namespace

// An empty cause reads as "failed" and adds no entry to the causes.
base::Error makeRequestError(RequestError e, base::Error cause) {
  std::string msg = fmt::format("{} \"{}\": {}", methodWord(e.Method), redactedURL(e.URL),
                                cause ? cause.message() : std::string("failed"));
  std::vector<base::Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return base::Error::With(std::move(e), std::move(msg), std::move(causes));
}

const RequestError* requestError(const base::Error& err) { return base::as<RequestError>(err); }

namespace {
// Searches depth first, so a RequestError of kind Connect still counts when a NetError below it
// timed out.
bool anyTimeout(const base::Error& err) {
  if (!err) return false;
  if (const auto* n = err.payload<NetError>(); n && n->Timeout) return true;
  if (const auto* r = err.payload<RequestError>(); r && r->Kind == Failure::Timeout) return true;
  for (const auto& c : err.causes())
    if (anyTimeout(c)) return true;
  return false;
}
}  // namespace

bool isTimeout(const base::Error& err) {
  return anyTimeout(err) || base::is(err, base::DeadlineExceeded);
}

}  // namespace quillmar::net
