// The service's MCP tool endpoint (POST /api/v1/mcp): JSON-RPC tools/call for the remote tools,
// run on the sandbox's own state. Networking-free: a call gets the request body and gives the
// answer; wait_for_request answers with a body that arrives when a request does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "json/json.h"
#include "sandbox/exchange.h"
#include "sandbox/store.h"
#include "sandbox/stream.h"

namespace quillmar::sandbox {

struct MCPOptions {
  std::chrono::seconds maxWait{60};  // wait_for_request's ceiling on timeout_seconds
  std::function<std::string(const std::string& token)> ingestURL;
  StreamHub* streams = nullptr;  // what wakes wait_for_request; without it a wait only times out
};

class MCPWait;

class MCPTools {
 public:
  MCPTools(Store& store, MCPOptions options);
  ~MCPTools();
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
  friend class MCPWait;
  struct reply;
  reply run(const Account& account, const std::string& name, const std::string& args);
  reply waitForRequest(const Account& account, const std::string& args, const json::Raw& id);
  reply saveRecipient(const Account& account, const std::string& args);
  reply deleteRecipient(const Account& account, const std::string& args);
  reply setRules(const Account& account, const std::string& args);
  reply getRecipients(const Account& account, const std::string& args);
  reply sendTestEvent(const Account& account, const std::string& args);
  void timerLoop(std::stop_token stop);
  void expireAt(std::chrono::steady_clock::time_point at, std::weak_ptr<MCPWait> wait);

  Store& store_;
  MCPOptions options_;
  std::mutex stateMu_;
  std::map<std::string, EndpointState> state_;  // by endpoint token
  std::mutex timerMu_;
  std::condition_variable_any timerChanged_;
  std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<MCPWait>> deadlines_;
  std::jthread timer_;
};

}  // namespace quillmar::sandbox
