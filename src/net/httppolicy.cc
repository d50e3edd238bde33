/*
 * Builds the redirect decision as a function that keeps the limit: true follows, false hands back
 * the redirect response, and an error ends the exchange.
 */
#include "net/httppolicy.h"

#include "net/url.h"

namespace quillmar::httppolicy {

const base::Error ErrTooManyRedirects = base::Error::New("httppolicy: too many redirects");

namespace {
bool sameOrigin(const std::string& a, const std::string& b) {
  auto x = net::parseOrigin(a), y = net::parseOrigin(b);
  // A URL that cannot be parsed matches nothing, not even itself.
  return x && y && *x == *y;
}
}  // namespace

net::RedirectPolicy Redirects(int limit) {
  return [limit](const net::Request& next,
                 const std::vector<net::Request>& via) -> base::Result<bool> {
    if (via.empty()) return true;
    if (limit <= 0) return false;
    // `via` holds the requests already made, so with limit 5 the fifth redirect fails.
    if (via.size() >= static_cast<size_t>(limit))
      return base::fail(base::Errorf("{}: {}", ErrTooManyRedirects, limit));
    // Compared with the first request, not the latest one.
    return sameOrigin(next.url, via.front().url);
  };
}

}  // namespace quillmar::httppolicy
