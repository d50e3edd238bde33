// The service's own MCP tool endpoint: one JSON-RPC tools/call per remote tool call.
#pragma once

#include <string>

#include "base/error.h"
#include "json/json.h"

namespace quillmar::apiclient {

// The JSON-RPC error object of the service's answer; its text is
// "apiclient: mcp error <code>: <message>".
struct RPCError {
  int64_t Code = 0;
  std::string Message;
  std::string message() const;
};

constexpr auto jsonMembers(const RPCError*) {
  return json::members(json::field("code", &RPCError::Code),
                       json::field("message", &RPCError::Message));
}

// Wraps an RPCError into an Error whose message is RPCError::message().
base::Error makeRPCError(RPCError e);

}  // namespace quillmar::apiclient
