#include "apiclient/mcp.h"

#include <fmt/format.h>

#include "apiclient/client.h"
#include "json/rpc.h"

namespace quillmar::apiclient {

namespace {

struct toolRequest {
  std::string jsonrpc = "2.0";
  int64_t id = 1;
  std::string method = "tools/call";
  json::rpc::ToolCall params;
};
constexpr auto jsonMembers(const toolRequest*) {
  return json::members(
      json::field("jsonrpc", &toolRequest::jsonrpc), json::field("id", &toolRequest::id),
      json::field("method", &toolRequest::method), json::field("params", &toolRequest::params));
}

struct toolAnswer {
  json::Raw result;
  std::optional<RPCError> error;
};
constexpr auto jsonMembers(const toolAnswer*) {
  return json::members(json::field("result", &toolAnswer::result),
                       json::field("error", &toolAnswer::error));
}

}  // namespace

std::string RPCError::message() const {
  return fmt::format("apiclient: mcp error {}: {}", Code, Message);
}

base::Error makeRPCError(RPCError e) {
  std::string msg = e.message();
  return base::Error::With(std::move(e), std::move(msg));
}

base::Result<json::Raw> Client::CallTool(const base::Context& ctx, std::string_view name,
                                         const json::Raw& arguments) const {
  toolRequest request{
      .params = {std::string(name), arguments.empty() ? json::Raw{"{}"} : arguments}};
  // The stream client has no overall limit of its own: this deadline is the only one, so that
  // a long wait on the service side is not cut short by the ordinary request limit.
  base::Context limited = base::WithTimeout(ctx, settings_.MCPRemoteTimeout);
  toolAnswer answer;
  if (base::Error err = send(limited, stream_, "POST", paths::MCP, request, answer))
    return base::fail(err);
  if (answer.error) return base::fail(makeRPCError(std::move(*answer.error)));
  if (answer.result.empty() || answer.result.text == "null") return base::fail(ErrMalformedMCP);
  return answer.result;
}

}  // namespace quillmar::apiclient
