// How a tool fails: a reason code for the assistant, with an optional technical detail and an
// optional instruction. It reaches the assistant as a tool result flagged as an error, never as
// a JSON-RPC error.
#pragma once

#include <string>

#include "base/error.h"
#include "json/json.h"

namespace quillmar::mcplocal {

struct toolError {
  std::string reason;  // a reason code such as target.not_allowed
  std::string detail;  // omitted when empty
  std::string hint;    // omitted when empty
};

constexpr auto jsonMembers(const toolError*) {
  return json::members(json::field("reason", &toolError::reason),
                       json::field("detail", &toolError::detail, json::omitEmpty),
                       json::field("hint", &toolError::hint, json::omitEmpty));
}

// An Error carrying the toolError; its text is the reason alone.
base::Error toolFailure(std::string reason, std::string detail = {}, std::string hint = {});

// The first toolError in the error's chain, or nullptr.
inline const toolError* toolErrorOf(const base::Error& err) { return base::as<toolError>(err); }

// The reason code of that toolError, or empty when there is none.
inline std::string toolReason(const base::Error& err) {
  const toolError* te = toolErrorOf(err);
  return te ? te->reason : "";
}

}  // namespace quillmar::mcplocal
