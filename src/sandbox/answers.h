// The JSON answers every route of the sandbox gives, and the reading of what every route is
// sent: a JSON object with its status, the API's refusals ({"reason": ...}), request bodies and
// the bearer token.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/json.h"
#include "sandbox/exchange.h"

namespace quillmar::sandbox {

// `body`, a JSON text, with `status`.
HttpResponse jsonAnswer(int status, std::string body);

// The text of a JSON object whose members `members(w)` writes.
template <class F>
std::string jsonText(F&& members) {
  std::string out;
  json::Writer w(out);
  w.object([&] { std::forward<F>(members)(w); });
  return out;
}

template <class F>
HttpResponse jsonObject(int status, F&& members) {
  return jsonAnswer(status, jsonText(std::forward<F>(members)));
}

// An API refusal: `status` with {"reason": reason}.
HttpResponse refusal(int status, std::string_view reason);
HttpResponse notFound();
// 405, naming the methods the path takes in Allow.
HttpResponse methodNotAllowed(std::string_view allow);
HttpResponse invalidJSON();
// {"ok": true}
HttpResponse okAnswer();

// Decodes a JSON request body into `out`; an empty body counts as {}.
template <class T>
bool decodeBody(const HttpRequest& r, T& out) {
  if (r.body.find_first_not_of(" \t\r\n") == std::string::npos) return true;
  return !json::decode(r.body, out);
}

// The token of an "Authorization: Bearer ..." header (scheme in any case).
std::optional<std::string> bearerToken(const HttpRequest& r);

}  // namespace quillmar::sandbox
