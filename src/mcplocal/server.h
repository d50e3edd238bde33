// The inside of the local MCP server, shared by its files and its tests: the server record, the
// tool catalogue's records and the helpers every tool uses. Not for other components: they use
// mcplocal.h.
//
// Seams for the tool runners (tunnels.cc, replay.cc, remote.cc): a runner takes the call's
// context and the raw arguments and returns a toolValue or an error holding a toolError;
// decodeArgs, endpointToken, localTarget/check (allow.h), resolveCredentials and apiReason are
// the shared first steps. Every HTTP exchange towards a local target must use a loopback-only
// target client: the allowlist checks names, the client checks the addresses they resolve to.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apiclient/records.h"
#include "base/context.h"
#include "json/json.h"
#include "json/rpc.h"
#include "mcplocal/log.h"
#include "mcplocal/mcplocal.h"
#include "mcplocal/toolerror.h"
#include "net/http.h"
#include "net/url.h"

namespace quillmar::mcplocal {

// ---------------------------------------------------------------------------------------------
// Catalogue records

struct fieldSchema;
struct objectSchema;

// A property's schema: a plain field or a nested object.
struct schemaRef {
  std::shared_ptr<const fieldSchema> field;
  std::shared_ptr<const objectSchema> object;
};
void toJSON(json::Writer& w, const schemaRef& s);

struct fieldSchema {
  std::string type{};
  std::string description{};
  std::string format{};
  std::vector<std::string> enumValues{};
  std::optional<int64_t> minimum{};
  std::optional<int64_t> maximum{};
  std::optional<schemaRef> items{};
};

constexpr auto jsonMembers(const fieldSchema*) {
  return json::members(json::field("type", &fieldSchema::type),
                       json::field("description", &fieldSchema::description, json::omitEmpty),
                       json::field("format", &fieldSchema::format, json::omitEmpty),
                       json::field("enum", &fieldSchema::enumValues, json::omitEmpty),
                       json::field("minimum", &fieldSchema::minimum, json::omitEmpty),
                       json::field("maximum", &fieldSchema::maximum, json::omitEmpty),
                       json::field("items", &fieldSchema::items, json::omitEmpty));
}

struct objectSchema {
  std::string type = "object";
  std::map<std::string, schemaRef> properties{};  // written in ascending byte order of names
  std::vector<std::string> required{};
  json::Raw additionalProperties{"false"};
};

constexpr auto jsonMembers(const objectSchema*) {
  return json::members(json::field("type", &objectSchema::type),
                       json::field("properties", &objectSchema::properties),
                       json::field("required", &objectSchema::required, json::omitEmpty),
                       json::field("additionalProperties", &objectSchema::additionalProperties));
}

// Schema builders shared by the local and the remote catalogue.
schemaRef fieldRef(fieldSchema f);
schemaRef objectRef(objectSchema o);
schemaRef textArg(std::string description = {});
schemaRef endpointArg();  // the shared `endpoint` argument

struct annotations {
  bool readOnlyHint = false;
  bool destructiveHint = false;
  bool idempotentHint = false;
  bool openWorldHint = false;
};

constexpr auto jsonMembers(const annotations*) {
  return json::members(json::field("readOnlyHint", &annotations::readOnlyHint),
                       json::field("destructiveHint", &annotations::destructiveHint),
                       json::field("idempotentHint", &annotations::idempotentHint),
                       json::field("openWorldHint", &annotations::openWorldHint));
}

// What a tool gives back: JSON text, put into the response's result unchanged when `raw` (the
// service's own results), else wrapped into a text content.
struct toolValue {
  std::string json{};
  bool raw = false;
};

using toolCall =
    std::function<base::Result<toolValue>(const base::Context& ctx, const json::Raw& args)>;

struct tool {
  std::string name{};
  std::string title{};
  std::string description{};
  objectSchema inputSchema{};
  annotations hints{};
  toolCall call{};  // not written
};

constexpr auto jsonMembers(const tool*) {
  return json::members(
      json::field("name", &tool::name), json::field("title", &tool::title, json::omitEmpty),
      json::field("description", &tool::description),
      json::field("inputSchema", &tool::inputSchema), json::field("annotations", &tool::hints));
}

// Decodes a local tool's arguments strictly: any unknown member, wrong type, fraction for an
// integer or malformed JSON is the tool error mcp.arguments.invalid.
template <class T>
base::Status decodeArgs(const json::Raw& args, T& out) {
  if (json::decode(args.text, out, {.strict = true})) return toolFailure("mcp.arguments.invalid");
  return {};
}

// What the tools whose runners are not built yet answer: their arguments checked as they will
// be, then the tool error mcp.tool.unavailable.
template <class Args>
base::Result<toolValue> notAvailableYet(const json::Raw& raw) {
  Args args;
  if (base::Status err = decodeArgs(raw, args)) return base::fail(err);
  return base::fail(toolFailure("mcp.tool.unavailable"));
}

using net::endpointToken;

// "Ask the user to run 'quillmar login' ..." attached to authentication failures.
extern const std::string loginHint;

// ---------------------------------------------------------------------------------------------
// JSON-RPC records

using rpcError = json::rpc::Error;

// ---------------------------------------------------------------------------------------------
// replay_request's steps (replay.cc)

// What the assistant changes about the stored request; empty texts and absent bodies keep it.
struct replayOverrides {
  std::string method{}, path{};
  std::map<std::string, std::string> headers{};
  std::optional<std::string> body{}, bodyBase64{};
};

// Applies header overrides: a non-empty value replaces, an empty one removes; "host" sets the
// Host header; bad names or values and the other forbidden names fail mcp.arguments.invalid.
base::Status applyHeaders(net::Request& request,
                          const std::map<std::string, std::string>& overrides);
// The outgoing request for `target`; mcp.arguments.invalid for bad overrides, a plain error for
// a stored body that is not base64.
base::Result<net::Request> buildReplay(const net::URL& target, const apiclient::Request& stored,
                                       const replayOverrides& overrides);
// A failed local exchange as a tool error: mcp.cancelled, or the target reason with the detail.
base::Error targetError(const base::Error& err);
// One pair per value, canonical names, stable-sorted by name.
std::vector<net::Header> sortedHeaders(const net::Headers& headers);
struct encodedBody {
  std::string body{}, encoding{};  // encoding "utf-8" or "base64"
};
// The body as text when it is UTF-8 (a clipped one after dropping a character the cut split),
// else all of it in base64.
encodedBody encodeBody(std::string_view body, bool clipped);
// The client replay_request sends with: no redirects, loopback addresses only, no proxy.
net::HttpClient replayClient(bool insecure);

class tunnelManager;

// ---------------------------------------------------------------------------------------------
// The server

class server {
 public:
  server(const base::Context& root, LineWriter out, Options o);
  ~server();

  // Answers one input line (or starts its tool call); see dispatch.cc.
  void handle(std::string_view line);
  // One response as one line; any thread. `result` empty means none.
  void write(std::string_view id, std::string_view result, const rpcError* err = nullptr);
  // Cancels the calls, waits for them and stops the tunnels.
  void shutdown();

  const std::vector<tool>& tools() const { return tools_; }
  base::Result<Credentials> resolveCredentials() const;
  // The error a tool returns for a failed service call; `notFound` is the reason for a 404.
  base::Error apiReason(const base::Error& err, std::string_view notFound) const;
  // The error a remote tool returns for a failed CallTool made under `ctx` (remote.cc).
  base::Error remoteReason(const base::Context& ctx, const base::Error& err) const;

 private:
  struct call {
    base::Context ctx;
    bool dropped = false;  // the client cancelled it: no response
  };
  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  std::vector<tool> toolList();
  std::vector<tool> remoteTools();
  schemaRef targetArg(std::string_view firstSentence) const;
  base::Result<toolValue> replay(const base::Context& ctx, const json::Raw& args);

  void notification(std::string_view method, const json::Raw& params);
  void startCall(std::string_view id, const json::Raw& params);
  void initialize(std::string_view id, const json::Raw& params);
  // A response's content: a result, or else the error.
  struct reply {
    std::string result;
    std::optional<rpcError> error;
  };
  reply callTool(const base::Context& ctx, const json::Raw& params);
  std::string reasonOf(std::string_view name, const base::Error& err) const;
  void reapTasks();

  base::Context root_;
  Options o_;
  logger log_;
  std::shared_ptr<tunnelManager> tunnels_;  // shared with its tunnels' tasks
  std::vector<tool> tools_;
  std::string toolsListResult_;  // {"tools":[...]}, encoded once
  std::mutex writeMu_;
  LineWriter out_;
  std::mutex inflightMu_;
  std::map<std::string, std::shared_ptr<call>, std::less<>> inflight_;
  std::vector<task> tasks_;  // touched by the main loop only
};

}  // namespace quillmar::mcplocal
