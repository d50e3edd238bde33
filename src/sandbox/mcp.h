// The service's MCP tool endpoint (POST /api/v1/mcp): JSON-RPC tools/call for the remote tools,
// run on the sandbox's own state. Networking-free: a call gets the request body and gives the
// answer; wait_for_request answers with a body that arrives when a request does (mcpwait.h).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "json/json.h"
#include "sandbox/exchange.h"
#include "sandbox/mcpwait.h"
#include "sandbox/store.h"
#include "sandbox/stream.h"

namespace quillmar::sandbox {

struct MCPOptions {
  std::chrono::seconds maxWait{60};  // wait_for_request's ceiling on timeout_seconds
  std::function<std::string(const std::string& token)> ingestURL;
  StreamHub* streams = nullptr;  // what wakes wait_for_request; without it a wait only times out
};

class MCPTools {
 public:
  MCPTools(Store& store, MCPOptions options);
  MCPTools(const MCPTools&) = delete;
  MCPTools& operator=(const MCPTools&) = delete;

  // Answers one JSON-RPC message sent by `account`.
  HttpResponse call(const Account& account, const std::string& body);

  // Stored state of an endpoint's rules and copy recipients (JSON text each).
  struct EndpointState {
    std::string rules = "[]";
    std::vector<std::string> recipients;  // ids in the order they were added
    std::map<std::string, std::string> recipientByID;
  };

 private:
  struct reply;
  // One tool call: who calls, the arguments (a JSON object's text) and the JSON-RPC id.
  struct toolCall {
    const Account& account;
    const std::string& args;
    const json::Raw& id;
  };
  reply run(const std::string& name, const toolCall& c);
  reply listEndpoints(const toolCall& c);
  reply createEndpoint(const toolCall& c);
  reply listTestEvents(const toolCall& c);
  reply listRequests(const toolCall& c);
  reply getRequest(const toolCall& c);
  reply waitForRequest(const toolCall& c);
  reply getRules(const toolCall& c);
  reply setRules(const toolCall& c);
  reply getRecipients(const toolCall& c);
  reply saveRecipient(const toolCall& c);
  reply deleteRecipient(const toolCall& c);
  reply sendTestEvent(const toolCall& c);

  Store& store_;
  MCPOptions options_;
  std::mutex stateMu_;
  std::map<std::string, EndpointState> state_;  // by endpoint token
  WaitTimer timer_;
};

}  // namespace quillmar::sandbox
