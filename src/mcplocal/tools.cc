// The catalogue's local tools, word for word as the assistant reads them, and the argument
// helpers every local tool uses.
#include <fmt/format.h>

#include "mcplocal/server.h"
#include "mcplocal/tunnels.h"

namespace quillmar::mcplocal {

// Goes out as the hint with auth.required and auth.invalid_token when a tunnel cannot start, so
// the assistant learns that the user has to act before a retry.
const std::string loginHint =
    "Ask the user to run 'quillmar login' in a terminal (or set QUILLMAR_TOKEN), then call the "
    "tool again.";

namespace {

// Shared by start_tunnel and replay_request so that both describe the option in the same words;
// neither lists it as required.
schemaRef insecureArg() {
  return fieldRef({.type = "boolean",
                   .description = "Do not verify the TLS certificate of an https target "
                                  "(self-signed local certificate)."});
}

}  // namespace

// Sets the first pointer of the pair and leaves object null. toJSON tells the two kinds apart by
// that null, so a schemaRef should have exactly one pointer set.
schemaRef fieldRef(fieldSchema f) {
  return {std::make_shared<const fieldSchema>(std::move(f)), nullptr};
}
// The counterpart of fieldRef: field stays null and object is set, for an argument that is itself
// a JSON object, such as headers in replay_request.
schemaRef objectRef(objectSchema o) {
  return {nullptr, std::make_shared<const objectSchema>(std::move(o))};
}
schemaRef textArg(std::string description) {
  return fieldRef({.type = "string", .description = std::move(description)});
}
// Both forms are offered because the tunnel handlers pass the argument through endpointToken
// before they use it as a key or filter.
schemaRef endpointArg() {
  return textArg("Endpoint token (the part after /t/ in the ingest URL) or the full ingest URL.");
}

// Writes the schema that is set directly, with no wrapper around it. One with both pointers null
// must not get here, since the else branch dereferences field without a check.
void toJSON(json::Writer& w, const schemaRef& s) {
  if (s.object) {
    w.value(*s.object);
  } else {
    w.value(*s.field);
  }
}

// Puts the current allow list into the description, so the assistant can choose a target that will
// be accepted. firstSentence must bring its own full stop, because the fixed text follows after a
// space: "Local service, default: the first allowed one. Only this machine: ...". The text is a
// snapshot and changes only when the list of tools is built again.
schemaRef server::targetArg(std::string_view firstSentence) const {
  // With an empty allow list the sentence ends in the command the user has to run, instead of a
  // bare "Allowed: .".
  std::string allowed = o_.Allow.Empty() ? "none yet — the user must allow a local service with "
                                           "'quillmar mcp --allow localhost:PORT'"
                                         : o_.Allow.String();
  return textArg(std::string(firstSentence) +
                 " Only this machine: host must be localhost, 127.0.0.0/8 or [::1]; "
                 "other hosts are rejected with target.not_local. Only local services the user "
                 "allowed are accepted, "
                 "others are rejected with target.not_allowed. Allowed: " +
                 allowed + ".");
}

std::vector<tool> server::toolList() {
  // Read once here and captured as a raw pointer by the four tunnel handlers, while replay_request
  // captures this. The manager must therefore exist before the list is built, and the list must
  // not be called after the server or its manager is gone.
  tunnelManager* t = tunnels_.get();
  // Limits quoted in the texts come from the options in force, so LogSize is both the number in
  // the tunnel_logs description and the maximum of its limit. start_tunnel is marked idempotent
  // because a repeat with equal arguments returns the running tunnel; replay_request is not, as
  // each call sends the request again. Its headers argument takes any header name, with values
  // described by the encoded string schema.
  std::vector<tool> list = {
      {.name = "start_tunnel",
       .title = "Start tunnel to localhost",
       .description = "Forward every request that arrives at the endpoint to a local service on "
                      "this machine, until "
                      "stop_tunnel or the end of the session. Returns the tunnel state; see "
                      "tunnel_logs for forwarded "
                      "requests.",
       .inputSchema =
           {.properties =
                {{"endpoint", endpointArg()},
                 {"target", targetArg("Local service, default: the first allowed one.")},
                 {"host_header",
                  textArg("Host header to send to the local service, e.g. localhost:3000.")},
                 {"path_prefix",
                  textArg("Prefix added to the request path before forwarding, e.g. /api.")},
                 {"strip_prefix",
                  textArg(
                      "Prefix removed from the request path before forwarding (whole segment).")},
                 {"insecure", insecureArg()}},
            .required = {"endpoint"}},
       .hints = {.destructiveHint = true, .idempotentHint = true, .openWorldHint = true},
       .call = [t](const base::Context& ctx,
                   const json::Raw& args) { return t->start(ctx, args); }},
      {.name = "stop_tunnel",
       .title = "Stop tunnel",
       .description = "Stop the tunnel of an endpoint, or all tunnels when endpoint is omitted.",
       .inputSchema = {.properties = {{"endpoint", endpointArg()}}},
       .hints = {.idempotentHint = true},
       .call = [t](const base::Context& ctx, const json::Raw& args) { return t->stop(ctx, args); }},
      {.name = "tunnel_status",
       .title = "Tunnel status",
       .description = "Tunnels started in this session: endpoint, target, state, since when, how "
                      "many requests were "
                      "forwarded and failed, the last error.",
       .inputSchema = {},
       .hints = {.readOnlyHint = true, .idempotentHint = true},
       .call = [t](const base::Context& ctx,
                   const json::Raw& args) { return t->status(ctx, args); }},
      {.name = "tunnel_logs",
       .title = "Tunnel logs",
       .description = fmt::format(
           "Recent requests forwarded by tunnels, newest first: time, method, path, status of "
           "the local service, duration, error. Bodies are not kept; the log holds the last {} "
           "entries.",
           o_.LogSize),
       .inputSchema = {.properties = {{"endpoint", endpointArg()},
                                      {"limit", fieldRef({.type = "integer",
                                                          .description = fmt::format(
                                                              "How many entries, default {}.",
                                                              kDefaultLogsLimit),
                                                          .minimum = 1,
                                                          .maximum = o_.LogSize})}}},
       .hints = {.readOnlyHint = true},
       .call = [t](const base::Context& ctx, const json::Raw& args) { return t->logs(ctx, args); }},
      {.name = "replay_request",
       .title = "Replay request to localhost",
       .description = fmt::format(
           "Send a received request again to a local service on this machine, optionally "
           "changing method, path, headers or body, and return the local response: status, "
           "headers, body (cut at {} bytes, body_clipped). Redirects are not followed.",
           o_.BodyMax),
       .inputSchema =
           {.properties =
                {{"endpoint", endpointArg()},
                 {"id",
                  fieldRef(
                      {.type = "integer",
                       .description =
                           "Request id from list_requests.",
                       .minimum =
                           1})},
                 {"target",
                  targetArg(
                      "Local service, e.g. http://localhost:3000; the request path is appended.")},
                 {"method", textArg("Override the HTTP method.")},
                 {"path", textArg("Override the path (with optional ?query), starting with /.")},
                 {"headers",
                  objectRef(
                      {.additionalProperties = {json::encode(fieldSchema{.type = "string"})}})},
                 {"body", textArg("Override the body with this text.")},
                 {"body_base64",
                  textArg("Override the body with these bytes (base64); not together with body.")},
                 {"insecure", insecureArg()}},
            .required = {"endpoint", "id", "target"}},
       .hints = {.destructiveHint = true, .openWorldHint = true},
       .call = [this](const base::Context& ctx,
                      const json::Raw& args) { return replay(ctx, args); }},
  };
  // Remote tools are appended, so the local ones keep their place at the front whatever
  // remoteTools yields.
  for (tool& remote : remoteTools()) list.push_back(std::move(remote));
  return list;
}

}  // namespace quillmar::mcplocal
