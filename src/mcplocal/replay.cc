// replay_request: a stored request sent once more to an allowed local service.
#include "mcplocal/server.h"

namespace quillmar::mcplocal {

namespace {

struct replayArgs {
  std::string Endpoint;
  int64_t ID = 0;
  std::string Target, Method, Path;
  std::map<std::string, std::string> Headers;
  std::optional<std::string> Body, BodyBase64;  // absent and null both mean not given
  bool Insecure = false;
};

constexpr auto jsonMembers(const replayArgs*) {
  return json::members(json::field("endpoint", &replayArgs::Endpoint), json::field("id", &replayArgs::ID),
                       json::field("target", &replayArgs::Target), json::field("method", &replayArgs::Method),
                       json::field("path", &replayArgs::Path), json::field("headers", &replayArgs::Headers),
                       json::field("body", &replayArgs::Body), json::field("body_base64", &replayArgs::BodyBase64),
                       json::field("insecure", &replayArgs::Insecure));
}

}  // namespace

base::Result<toolValue> server::replay(const base::Context&, const json::Raw& args) {
  return notAvailableYet<replayArgs>(args);
}

}  // namespace quillmar::mcplocal
