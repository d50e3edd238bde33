// What each message means: classification of a line, the protocol methods, tool calls on tasks
// of their own, cancellation, and the tool error model.
#include <chrono>

#include "apiclient/apierror.h"
#include "mcplocal/server.h"

namespace quillmar::mcplocal {

namespace {

// The members of an incoming line this server reads; raw members keep the text as sent, and a
// member present with null holds "null".
struct rpcMessage {
  std::string jsonrpc;
  json::Raw id;
  std::string method;
  json::Raw params, result, error;
};

constexpr auto jsonMembers(const rpcMessage*) {
  return json::members(
      json::field("jsonrpc", &rpcMessage::jsonrpc), json::field("id", &rpcMessage::id),
      json::field("method", &rpcMessage::method), json::field("params", &rpcMessage::params),
      json::field("result", &rpcMessage::result), json::field("error", &rpcMessage::error));
}

struct initParams {
  std::string protocolVersion;
};

constexpr auto jsonMembers(const initParams*) {
  return json::members(json::field("protocolVersion", &initParams::protocolVersion));
}

struct toolsCapability {
  bool listChanged = false;
};
constexpr auto jsonMembers(const toolsCapability*) {
  return json::members(json::field("listChanged", &toolsCapability::listChanged));
}
struct capabilities {
  toolsCapability tools;
};
constexpr auto jsonMembers(const capabilities*) {
  return json::members(json::field("tools", &capabilities::tools));
}
struct serverInfo {
  std::string name, version;
};
constexpr auto jsonMembers(const serverInfo*) {
  return json::members(json::field("name", &serverInfo::name),
                       json::field("version", &serverInfo::version));
}
struct initResult {
  std::string protocolVersion;
  capabilities caps;
  serverInfo info;
};
constexpr auto jsonMembers(const initResult*) {
  return json::members(json::field("protocolVersion", &initResult::protocolVersion),
                       json::field("capabilities", &initResult::caps),
                       json::field("serverInfo", &initResult::info));
}

struct cancelParams {
  json::Raw requestId;
};
constexpr auto jsonMembers(const cancelParams*) {
  return json::members(json::field("requestId", &cancelParams::requestId));
}

const std::vector<std::string_view> supportedVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                         "2024-11-05"};

using json::rpc::invalidParams;
using json::rpc::invalidRequest;
using json::rpc::methodNotFound;
using json::rpc::parseError;
using json::rpc::unknownTool;
const rpcError batchRefused{-32600, "batch requests are not supported"};
const rpcError duplicateID{-32600, "duplicate request id"};

// A string or a number: what JSON-RPC allows as an id besides null.
bool validID(const json::Raw& id) {
  if (id.empty()) return false;
  char c = id.text.front();
  return c == '"' || c == '-' || (c >= '0' && c <= '9');
}

std::string errorResult(const base::Error& err, const std::string& reason) {
  const toolError* te = toolErrorOf(err);
  toolError shown = te ? *te : toolError{reason, {}, {}};
  return json::encode(json::rpc::ToolResult{{{"text", json::encode(shown)}}, true});
}

}  // namespace

void server::handle(std::string_view line) {
  line = trimSpace(line);
  if (line.starts_with('[')) return write({}, {}, &batchRefused);
  rpcMessage m;
  if (json::decode(line, m)) return write({}, {}, &parseError);
  bool v2 = m.jsonrpc == "2.0";
  if (v2 && m.id.empty() && !m.method.empty()) return notification(m.method, m.params);
  if (v2 && m.method.empty() && (!m.result.empty() || !m.error.empty()))
    return;  // a client's response
  if (!v2 || m.method.empty() || !validID(m.id)) return write({}, {}, &invalidRequest);
  if (m.method == "initialize") return initialize(m.id.text, m.params);
  if (m.method == "ping") return write(m.id.text, "{}");
  if (m.method == "tools/list") return write(m.id.text, toolsListResult_);
  if (m.method == "tools/call") return startCall(m.id.text, m.params);
  write(m.id.text, {}, &methodNotFound);
}

void server::notification(std::string_view method, const json::Raw& params) {
  if (method != "notifications/cancelled") return;
  cancelParams p;
  if (json::decode(params.text, p) || p.requestId.empty()) return;
  std::lock_guard lock(inflightMu_);
  auto it = inflight_.find(trimSpace(p.requestId.text));
  if (it == inflight_.end()) return;
  it->second->dropped = true;
  it->second->ctx.cancel();
}

void server::initialize(std::string_view id, const json::Raw& params) {
  initParams p;
  if (!params.empty() && json::decode(params.text, p)) return write(id, {}, &invalidParams);
  std::string_view version = supportedVersions.front();
  for (std::string_view v : supportedVersions) {
    if (v == p.protocolVersion) version = v;
  }
  write(id, json::encode(initResult{std::string(version), {}, {"quillmar-cli", o_.Version}}));
}

void server::startCall(std::string_view id, const json::Raw& params) {
  std::string key(id);
  std::shared_ptr<call> c;
  {
    std::lock_guard lock(inflightMu_);
    if (!inflight_.contains(key)) {
      c = std::make_shared<call>(call{base::WithCancel(root_), false});
      inflight_.emplace(key, c);
    }
  }
  if (!c) return write(id, {}, &duplicateID);
  reapTasks();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread t([this, c, key, params, finished] {
    reply r = callTool(c->ctx, params);
    bool dropped = false;
    {
      std::lock_guard lock(inflightMu_);
      inflight_.erase(key);
      dropped = c->dropped;
    }
    if (!dropped) write(key, r.result, r.error ? &*r.error : nullptr);
    c->ctx.cancel();
    finished->store(true);
  });
  tasks_.push_back({std::move(t), std::move(finished)});
}

void server::reapTasks() {
  std::erase_if(tasks_, [](task& t) {
    if (!t.finished->load()) return false;
    t.thread.join();
    return true;
  });
}

server::reply server::callTool(const base::Context& ctx, const json::Raw& params) {
  json::rpc::ToolCall p;
  if (json::decode(params.text, p) || p.name.empty()) return {{}, invalidParams};
  const tool* found = nullptr;
  for (const tool& t : tools_) {
    if (t.name == p.name) {
      found = &t;
      break;
    }
  }
  if (!found) return {{}, unknownTool};
  if (p.arguments.empty() || p.arguments.text == "null") p.arguments.text = "{}";
  auto started = std::chrono::steady_clock::now();
  base::Result<toolValue> value = found->call(ctx, p.arguments);
  std::string outcome = value ? "ok" : reasonOf(found->name, value.error());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  started);
  log_.info(
      "mcp: tool call",
      {{"tool", found->name}, {"outcome", outcome}, {"duration_ms", std::to_string(ms.count())}});
  if (!value) return {errorResult(value.error(), outcome), std::nullopt};
  if (value->raw) return {std::move(value->json), std::nullopt};
  return {json::encode(json::rpc::ToolResult{{{"text", std::move(value->json)}}, false}),
          std::nullopt};
}

std::string server::reasonOf(std::string_view name, const base::Error& err) const {
  if (const toolError* te = toolErrorOf(err)) return te->reason;
  log_.error("mcp: tool failed", {{"tool", std::string(name)}, {"error", err.message()}});
  return "internal.error";
}

base::Result<Credentials> server::resolveCredentials() const {
  base::Result<Credentials> c = o_.Credentials();
  if (!c && base::is(c.error(), ErrNoToken))
    return base::fail(toolFailure("auth.required", {}, loginHint));
  if (!c) {
    log_.warn("mcp: config unusable", {{"error", c.error().message()}});
    return base::fail(toolFailure("config.invalid"));
  }
  if (c->Token.empty()) return base::fail(toolFailure("auth.required", {}, loginHint));
  return c;
}

base::Error server::apiReason(const base::Error& err, std::string_view notFound) const {
  if (toolErrorOf(err)) return err;
  if (base::is(err, base::Canceled)) return toolFailure("mcp.cancelled");
  if (const apiclient::APIError* api = base::as<apiclient::APIError>(err);
      api && !api->Reason.empty()) {
    bool auth = api->Reason == "auth.required" || api->Reason == "auth.invalid_token";
    return toolFailure(api->Reason, {}, auth ? loginHint : std::string());
  }
  if (base::is(err, apiclient::ErrTokenRejected))
    return toolFailure("auth.invalid_token", {}, loginHint);
  if (base::is(err, apiclient::ErrNotFound)) return toolFailure(std::string(notFound));
  if (base::is(err, apiclient::ErrServerUnreachable)) return toolFailure("server.unreachable");
  if (base::is(err, apiclient::ErrResponseTooLarge))
    return toolFailure("server.response_too_large");
  return err;
}

}  // namespace quillmar::mcplocal
