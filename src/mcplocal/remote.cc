// The service's own tools, offered next to the local ones. Their entries are fixed here; the
// arguments go to the service as the assistant wrote them.
#include "apiclient/client.h"
#include "apiclient/mcp.h"
#include "mcplocal/server.h"
#include "net/servernet.h"

namespace quillmar::mcplocal {

namespace {

schemaRef arrayOf(schemaRef items) {
  return fieldRef({.type = "array", .items = std::move(items)});
}
// Always sets a lower bound, which the table gives as 1 for ids and waits and 0 for
// wait_for_request's 'after'; a number without a bound uses plainInteger instead.
schemaRef integer(std::string description, int64_t minimum) {
  return fieldRef({.type = "integer", .description = std::move(description), .minimum = minimum});
}
schemaRef plainInteger() { return fieldRef({.type = "integer"}); }
schemaRef boolean() { return fieldRef({.type = "boolean"}); }
schemaRef oneOf(std::vector<std::string> values, std::string description = {}) {
  return fieldRef(
      {.type = "string", .description = std::move(description), .enumValues = std::move(values)});
}

// Shared by ruleSchema and recipientSchema, so a change here alters what both set_rules and
// save_recipient advertise. Only kind is required; the schema does not say which kinds need field,
// op or value.
schemaRef conditionSchema() {
  return objectRef({.properties = {{"kind", textArg()},
                                   {"field", textArg()},
                                   {"op", textArg()},
                                   {"value", textArg()},
                                   {"negate", boolean()}},
                    .required = {"kind"}});
}

schemaRef ruleSchema() {
  // Both name and value are required here, unlike the header in recipientSchema, where the value
  // may be left out.
  schemaRef header = objectRef(
      {.properties = {{"name", textArg()}, {"value", textArg()}}, .required = {"name", "value"}});
  // One flat object covers every action kind: only kind is required and the rest are optional.
  // That body and body_base64 exclude each other is told only in set_rules' description, not
  // expressed in this schema.
  schemaRef action = objectRef({.properties = {{"kind", textArg()},
                                               {"status", plainInteger()},
                                               {"content_type", textArg()},
                                               {"body", textArg()},
                                               {"body_base64", textArg()},
                                               {"delay_ms", plainInteger()},
                                               {"target", textArg()},
                                               {"headers", arrayOf(header)}},
                                .required = {"kind"}});
  // conditions and actions are required, so a rule without conditions is written with an empty
  // list rather than by leaving the member out; id, ord, name, stop_on_match and match_mode may be
  // omitted.
  return objectRef({.properties = {{"id", textArg()},
                                   {"ord", plainInteger()},
                                   {"name", textArg()},
                                   {"enabled", boolean()},
                                   {"stop_on_match", boolean()},
                                   {"match_mode", oneOf({"all", "any"})},
                                   {"conditions", arrayOf(conditionSchema())},
                                   {"actions", arrayOf(action)}},
                    .required = {"enabled", "conditions", "actions"}});
}

schemaRef recipientSchema() {
  // Only name is required. Saved values are never returned, so an update repeats each header's
  // name and gives an empty value to keep what is stored.
  schemaRef header = objectRef(
      {.properties =
           {{"name", textArg("Header name, e.g. Authorization. Service (X-Quillmar-*), hop-by-hop "
                             "and Content-Type "
                             "headers are not allowed.")},
            {"value",
             textArg(
                 "Header value, e.g. an API key. Stored encrypted and never returned; on update an "
                 "empty value keeps the saved one.")}},
       .required = {"name"}});
  // Only target is required; the presence of id decides between updating and adding. The two
  // limits carry no minimum or maximum in the schema, as their ranges come from the service: the
  // descriptions send the assistant to the limits that get_recipients returns. For max_per_second,
  // 0 or null lifts the limit, while leaving the member out on update keeps the saved value, so
  // the wording must keep the two apart.
  return objectRef(
      {.properties =
           {{"id",
             textArg(
                 "Recipient id from get_recipients to update it; omit to add a new recipient.")},
            {"name", textArg()},
            {"enabled", boolean()},
            {"target", textArg("URL that receives the copy.")},
            {"match_mode", oneOf({"all", "any"})},
            {"conditions", arrayOf(conditionSchema())},
            {"mode", oneOf({"original", "template"},
                           "How the copy is sent: original (method, headers and body of the "
                           "incoming request) or "
                           "template (POST with the body rendered from template, same placeholders "
                           "as the template "
                           "response of rules: {{ json.order.id }}, {{ form.name }}, {{ "
                           "request.header.X-Id }}). "
                           "Default: original.")},
            {"template",
             textArg("Body template for mode template, rendered when the request is received.")},
            {"content_type",
             textArg("Content-Type of the templated body. Default: application/json.")},
            {"headers", arrayOf(header)},
            {"max_per_second",
             fieldRef({.type = "integer",
                       .description =
                           "At most this many copies per second to this recipient, counted across "
                           "all service "
                           "replicas; copies above it wait in the queue and are not counted as "
                           "attempts. 0 or "
                           "null: no limit; omitted on update: keep the saved value. Ceiling: "
                           "limits.max_per_second_max from get_recipients."})},
            {"timeout_seconds",
             fieldRef({.type = "integer",
                       .description = "How long to wait for the recipient's response, in seconds. "
                                      "0 or null: the service "
                                      "default; omitted on update: keep the saved value "
                                      "(limits.timeout_seconds_default). "
                                      "Range: limits.timeout_seconds_min..max."})}},
       .required = {"target"}});
}

// One row of the table below: what a client sees of a tool, without its handler. remoteTools adds
// the handler and moves the members out. Rows are filled by position, so the order of the members
// is part of the table's format.
struct remoteEntry {
  // name is both what the assistant calls and what CallTool sends to the service, so it must match
  // the service's own tool name exactly.
  std::string name, title, description;
  objectSchema input;
  annotations hints;
};

// Builds the whole table anew on each call, so the caller owns it and may move the strings out.
// The schemas only describe the arguments to the assistant; the closure in remoteTools passes them
// on unchecked, so a range written here, such as 1 to 200 for list_requests' limit, is not
// enforced by it. Descriptions carry rules that the schemas do not, for example that set_rules
// replaces the whole list and that next_before pages list_requests, and must be kept in step with
// the service.
std::vector<remoteEntry> remoteEntries() {
  return {
      {"list_endpoints",
       "List endpoints",
       "List webhook endpoints of your account: token, name, creation time and ingest URL.",
       {},
       {true, false, true, false}},
      {"create_endpoint",
       "Create endpoint",
       "Create a new webhook endpoint in your account (counts against the plan's endpoint limit). "
       "Returns its token and "
       "ingest URL.",
       {},
       {false, false, false, false}},
      {"list_requests",
       "List received requests",
       "List requests received by an endpoint, newest first, without bodies. Page with 'before' "
       "(pass next_before from "
       "the previous page). Filter by HTTP method and by time.",
       {.properties = {{"endpoint", endpointArg()},
                       {"limit", fieldRef({.type = "integer",
                                           .description = "Page size, default 50.",
                                           .minimum = 1,
                                           .maximum = 200})},
                       {"before", integer("Only requests with id lower than this.", 1)},
                       {"method", textArg("Only this HTTP method, e.g. POST.")},
                       {"since",
                        fieldRef({.type = "string",
                                  .description =
                                      "Only requests received at or after this RFC 3339 time.",
                                  .format = "date-time"})}},
        .required = {"endpoint"}},
       {true, false, true, false}},
      {"get_request",
       "Get request details",
       "Full details of one received request: headers, query, body. The body is UTF-8 text when "
       "valid, otherwise base64 "
       "(see body_encoding); a long body is cut (body_clipped), the full body is in the web UI.",
       {.properties = {{"endpoint", endpointArg()},
                       {"id", integer("Request id from list_requests.", 1)}},
        .required = {"endpoint", "id"}},
       {true, false, true, false}},
      {"wait_for_request",
       "Wait for a new request",
       "Block until the endpoint receives a request newer than 'after' (default: newer than the "
       "latest one at call "
       "time), or until the timeout. Returns the new requests newest first and last_id to pass as "
       "'after' next time; "
       "timed_out=true when nothing came.",
       {.properties = {{"endpoint", endpointArg()},
                       {"timeout_seconds",
                        integer("How long to wait; capped by the server limit.", 1)},
                       {"after", integer("Only requests with id greater than this.", 0)}},
        .required = {"endpoint"}},
       {true, false, false, false}},
      {"get_rules",
       "Get response rules",
       "Response rules of an endpoint in evaluation order, and the catalog of condition and action "
       "kinds with their "
       "operators.",
       {.properties = {{"endpoint", endpointArg()}}, .required = {"endpoint"}},
       {true, false, true, false}},
      {"set_rules",
       "Replace response rules",
       "Replace ALL response rules of an endpoint with the given list (read them with get_rules "
       "first). Rules are "
       "checked in order; the first match answers. Action body: 'body' as text or 'body_base64', "
       "not both. Same "
       "validation and plan limits as the web editor.",
       {.properties = {{"endpoint", endpointArg()}, {"rules", arrayOf(ruleSchema())}},
        .required = {"endpoint", "rules"}},
       {false, true, true, false}},
      {"get_recipients",
       "Get copy recipients",
       "Recipients of an endpoint: servers that receive a copy of every matching request, each "
       "with its own "
       "conditions, independent of response rules. Includes delivery summary for the recent "
       "window, whether the plan "
       "keeps the recipient in force, the plan limit (null: unlimited), the service ceiling per "
       "endpoint and the limits "
       "for a recipient's rate and response timeout.",
       {.properties = {{"endpoint", endpointArg()}}, .required = {"endpoint"}},
       {true, false, true, false}},
      {"save_recipient",
       "Add or update a copy recipient",
       "Add a recipient (no id) or replace one (id from get_recipients). No conditions: every "
       "request is copied. "
       "Condition kinds and operators are the same as in get_rules. Copies are retried within the "
       "plan's window. A "
       "copy can be sent as received or with a body from a template, and with own headers (an API "
       "key in "
       "Authorization): they are added to the copy and replace incoming headers of the same name. "
       "A recipient can "
       "limit how many copies per second it gets and how long to wait for its response. The whole "
       "recipient is "
       "replaced: send all headers, with an empty value to keep a saved one.",
       {.properties = {{"endpoint", endpointArg()}, {"recipient", recipientSchema()}},
        .required = {"endpoint", "recipient"}},
       {false, false, false, false}},
      {"delete_recipient",
       "Delete a copy recipient",
       "Delete a recipient by id; its past deliveries stay in the endpoint's journal.",
       {.properties = {{"endpoint", endpointArg()}, {"id", textArg("Recipient id.")}},
        .required = {"endpoint", "id"}},
       {false, true, true, false}},
      {"list_test_events",
       "List test events",
       "Catalog of provider sample events that send_test_event can deliver (payments, messengers, "
       "CRM, developer "
       "tools), grouped by category and provider: provider code, event code, title, description.",
       {},
       {true, false, true, false}},
      {"send_test_event",
       "Send a test event",
       "Deliver a realistic sample webhook of a provider (e.g. yookassa payment.succeeded, github "
       "push) to an endpoint, "
       "through the same pipeline as a real request: counts against the quota, runs the rules and "
       "the tunnel. If the "
       "endpoint verifies signatures of the same provider, the sample is signed with its secret. "
       "Take provider and "
       "event codes from list_test_events. Returns the new request id.",
       {.properties = {{"endpoint", endpointArg()},
                       {"provider", textArg("Provider code from list_test_events, e.g. yookassa.")},
                       {"event",
                        textArg("Event code from list_test_events, e.g. payment.succeeded.")}},
        .required = {"endpoint", "provider", "event"}},
       {false, false, false, false}},
  };
}

}  // namespace

// Maps a failed CallTool to the reason the assistant gets. The order of checks matters, since one
// error can match several: an answer from the service comes first, then cancellation, failure to
// connect, timeout, and last the remaining API errors.
base::Error server::remoteReason(const base::Context& ctx, const base::Error& err) const {
  // An RPC error means the service did answer, so it is reported as such even when the call has
  // been cancelled meanwhile.
  if (const apiclient::RPCError* rpc = base::as<apiclient::RPCError>(err)) {
    // -32602 is JSON-RPC's code for invalid params and does not by itself mean a missing tool, so
    // the message must match as well: with "invalid arguments" the reason is mcp.remote.error, not
    // mcp.tool.unavailable.
    bool unknown = rpc->Code == -32602 && rpc->Message == "unknown tool";
    return toolFailure(unknown ? "mcp.tool.unavailable" : "mcp.remote.error");
  }
  // Checked before the transport errors because a cancelled call can also surface as an
  // unreachable server; a cancellation must not read as an outage.
  if (ctx.done()) return toolFailure("mcp.cancelled");
  // A connection attempt cut short by the deadline is still a service out of reach.
  if (base::is(err, servernet::ErrConnect)) return apiReason(err, "mcp.unavailable");
  // A deadline wrapped in a connect error has already left above as server.unreachable; the same
  // deadline without that wrapping becomes mcp.remote.timeout.
  if (net::isTimeout(err)) return toolFailure("mcp.remote.timeout");
  // apiReason picks the service's own reason where there is one, for example feature.disabled from
  // a 403; the second argument is its fallback, used for a 404 without a reason. A malformed reply
  // skips it and ends as mcp.remote.error.
  if (!base::is(err, apiclient::ErrMalformedMCP)) return apiReason(err, "mcp.unavailable");
  return toolFailure("mcp.remote.error");
}

// Joins each table row with a handler that forwards the call. The handlers hold this, so the
// returned list must not outlive the server.
std::vector<tool> server::remoteTools() {
  std::vector<tool> list;
  for (remoteEntry& e : remoteEntries()) {
    // The name is copied into the closure before e.name is moved into the list below; the two
    // statements cannot swap places.
    toolCall call = [this, name = e.name](const base::Context& ctx,
                                          const json::Raw& args) -> base::Result<toolValue> {
      // A missing token ends the call here, before a client is made, and its error goes back as it
      // is, without remoteReason.
      base::Result<Credentials> c = resolveCredentials();
      if (!c) return base::fail(c.error());
      base::Result<json::Raw> result =
          apiclient::New(c->Server, c->Token).CallTool(ctx, name, args);
      if (!result) return base::fail(remoteReason(ctx, result.error()));
      // The service's result text is handed on whole, without decoding. The second member is set
      // to true here, while server::replay leaves it at its default.
      return toolValue{std::move(result->text), true};
    };
    list.push_back({std::move(e.name), std::move(e.title), std::move(e.description),
                    std::move(e.input), e.hints, std::move(call)});
  }
  return list;
}

}  // namespace quillmar::mcplocal
