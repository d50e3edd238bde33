/*
 * Builds requests to a target from a method, path and query given as text, and sorts the headers
 * that may go with them. newRequest checks its parts first, then copies the target URL and
 * replaces only path, query and fragment, so user, host and port can come from nowhere but the
 * target. It also stores the target's origin next to the URL text, which lets the client compare
 * the two before sending. The functions share no state.
 */
#include "targetnet/request.h"

#include <algorithm>
#include <cctype>

#include "base/quote.h"
#include "base/strings.h"

namespace quillmar::targetnet {

namespace {

bool isTokenChar(unsigned char c) {
  constexpr std::string_view delimiters = "\"(),/:;<=>?@[\\]{}";
  return c >= 33 && c <= 126 && delimiters.find(static_cast<char>(c)) == std::string_view::npos;
}

// The byte has to be unsigned: as a signed char, the first byte of "ü" (0xC3) would be negative
// and pass for a control character.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool holdsControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return isControl(static_cast<unsigned char>(c)); });
}

// Percent-encodes what cannot stand in a URL path; the path is taken as unescaped text. "@" and
// ":" may stay: after the leading "/" the authority has ended.
std::string escapePath(std::string_view path) {
  return net::percentEncode(path, {.keep = "$&+,/:;=@"});
}

}  // namespace

bool validToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

std::string canonicalName(std::string_view name) {
  std::string out(name);
  if (!validToken(out)) return out;
  // True at the start and again after each "-", so "x-REQUEST-id" becomes "X-Request-Id".
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

base::Status checkPath(std::string_view path) {
  if (path.starts_with('/') && !holdsControl(path)) return {};
  return base::Error::New("invalid path " + base::quote(path) +
                          ": a path must start with \"/\" and hold no control characters");
}

HeaderUse headerUse(std::string_view name, std::string_view value) {
  // The length 3 is given because the NUL would otherwise end the literal and drop out of the
  // search set.
  if (!validToken(name) ||
      value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return HeaderUse::Refuse;
  }
  static constexpr std::string_view clientOwned[] = {
      "Content-Length", "Transfer-Encoding", "Trailer", "Connection",
      "Keep-Alive",     "Proxy-Connection",  "TE",      "Upgrade"};
  for (std::string_view owned : clientOwned) {
    if (base::equalFoldASCII(name, owned)) return HeaderUse::Drop;
  }
  return HeaderUse::Send;
}

bool replayLeavesOut(std::string_view name) {
  // The empty value always passes headerUse's value check, so the name alone decides. A name that
  // is not a token gives Refuse, not Drop, and therefore false here.
  return headerUse(name, "") == HeaderUse::Drop || base::equalFoldASCII(name, "Host") ||
         base::equalFoldASCII(name, "Accept-Encoding");
}

base::Result<net::Request> newRequest(const net::URL& target, std::string method,
                                      std::string_view path, std::string_view query) {
  if (!validToken(method))
    return base::fail(base::Error::New("invalid method " + base::quote(method)));
  // An empty path adds nothing to the target's own path, so it cannot steer the request either.
  if (base::Status err = path.empty() ? base::Status{} : checkPath(path)) return base::fail(err);
  // The query is copied into the URL without encoding, so what would break it must be refused: a
  // "#" would turn the rest into a fragment.
  if (holdsControl(query) || query.find_first_of(" #") != std::string_view::npos) {
    return base::fail(
        base::Error::New("invalid query " + base::quote(query) +
                         ": a query must hold no spaces, control characters or \"#\""));
  }
  std::optional<net::Origin> origin = net::parseOrigin(target.String());
  if (!origin)
    return base::fail(base::Error::New("invalid target " + base::quote(target.String())));

  net::URL url = target;
  std::string_view base = url.path;
  // Keeps the join from doubling the slash: "/base/" and "/x" give "/base/x".
  if (base.ends_with('/')) base.remove_suffix(1);
  // Only `path` is escaped. The target's own path is already in URL form, and escaping it again
  // would turn "%20" into "%2520". The new string is complete before url.path, which `base` points
  // into, is overwritten.
  url.path = std::string(base) + escapePath(path);
  url.query = query.empty() ? std::nullopt : std::optional<std::string>(query);
  url.fragment.reset();
  return net::Request{
      .method = std::move(method), .url = url.String(), .target = std::move(*origin)};
}

}  // namespace quillmar::targetnet
