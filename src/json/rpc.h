// The JSON-RPC 2.0 envelope and the records of an MCP tool call: spoken by the client's MCP
// server, by the service's MCP tool endpoint in the sandbox and by the client calling that
// endpoint, so that all three read and write the same members and standard errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace quillmar::json::rpc {

struct Error {
  int64_t code = 0;
  std::string message;
};

constexpr auto jsonMembers(const Error*) {
  return json::members(json::field("code", &Error::code), json::field("message", &Error::message));
}

// A response: `result` or `error`, never both. An empty id is written as null.
struct Response {
  std::string jsonrpc = "2.0";
  Raw id;
  Raw result;
  std::optional<Error> error;
};

constexpr auto jsonMembers(const Response*) {
  return json::members(json::field("jsonrpc", &Response::jsonrpc), json::field("id", &Response::id),
                       json::field("result", &Response::result, json::omitEmpty),
                       json::field("error", &Response::error, json::omitEmpty));
}

// The params of "tools/call".
struct ToolCall {
  std::string name;
  Raw arguments;
};

constexpr auto jsonMembers(const ToolCall*) {
  return json::members(json::field("name", &ToolCall::name),
                       json::field("arguments", &ToolCall::arguments));
}

struct TextContent {
  std::string type = "text";
  std::string text;
};

constexpr auto jsonMembers(const TextContent*) {
  return json::members(json::field("type", &TextContent::type),
                       json::field("text", &TextContent::text));
}

// The result of "tools/call": what the tool says, and whether that is a failure of the tool.
struct ToolResult {
  std::vector<TextContent> content;
  bool isError = false;
};

constexpr auto jsonMembers(const ToolResult*) {
  return json::members(json::field("content", &ToolResult::content),
                       json::field("isError", &ToolResult::isError));
}

inline const Error parseError{-32700, "parse error"};
inline const Error invalidRequest{-32600, "invalid request"};
inline const Error methodNotFound{-32601, "method not found"};
inline const Error invalidParams{-32602, "invalid params"};
inline const Error internalError{-32603, "internal error"};
inline const Error unknownTool{-32602, "unknown tool"};

}  // namespace quillmar::json::rpc
