/*
 * Builds the sandbox's JSON answers and reads the bearer token. The fixed answers go through
 * jsonObject to jsonAnswer, where status, content type and body are set; methodNotAllowed then
 * adds its Allow header to the finished refusal.
 */
#include "sandbox/answers.h"

#include <cctype>

namespace quillmar::sandbox {

HttpResponse jsonAnswer(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

HttpResponse refusal(int status, std::string_view reason) {
  return jsonObject(status, [&](json::Writer& w) { w.member("reason", reason); });
}

HttpResponse notFound() { return refusal(404, "not_found"); }

HttpResponse methodNotAllowed(std::string_view allow) {
  HttpResponse r = refusal(405, "method.not_allowed");
  r.headers.push_back({"Allow", std::string(allow)});
  return r;
}

HttpResponse invalidJSON() { return refusal(400, "request.invalid_json"); }

HttpResponse okAnswer() {
  return jsonObject(200, [](json::Writer& w) { w.member("ok", true); });
}

std::optional<std::string> bearerToken(const HttpRequest& r) {
  std::string_view auth = r.header("Authorization");
  constexpr std::string_view scheme = "bearer ";
  // The scheme with nothing after its one space counts as no token. Further spaces are skipped
  // below, so a header of the scheme and two spaces gives an empty token, not nullopt.
  if (auth.size() <= scheme.size()) return std::nullopt;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(auth[i])) != scheme[i]) return std::nullopt;
  }
  auth.remove_prefix(scheme.size());
  while (!auth.empty() && auth.front() == ' ') auth.remove_prefix(1);
  return std::string(auth);
}

}  // namespace quillmar::sandbox
