/*
 * Answers JSON-RPC tools/call messages by running a named tool against an account's endpoints. A
 * message is decoded and checked in call, matched to a handler by run, and the handler's reply is
 * wrapped again by call. Handlers decode their arguments strictly, and those that take an endpoint
 * turn it into a token and check it against the account before touching its data. Stored requests
 * live in the Store, while rules and recipients are kept as JSON text in state_, guarded by
 * stateMu_. Malformed calls become JSON-RPC errors; a tool that ran but could not do its job
 * answers with a result marked as an error.
 */
#include "sandbox/mcp.h"

#include <algorithm>

#include "base/base64.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "json/json.h"
#include "json/rpc.h"
#include "net/url.h"
#include "sandbox/answers.h"
#include "sandbox/records.h"

namespace quillmar::sandbox {

namespace {

constexpr int64_t kDefaultPage = 50;
constexpr int64_t kMaxPage = 200;
// Used when wait_for_request gets no timeout_seconds. The options' maxWait still caps it, so a
// maxWait of 10 seconds turns the default into 10.
constexpr int64_t kDefaultWaitSeconds = 30;
constexpr size_t kBodyShown =
    64 << 10;  // get_request's body is cut here, like the web UI's preview
// The largest rule list set_rules takes in one call: 50 rules pass, 51 are refused as invalid
// arguments. Since a call replaces the whole list, this also bounds what is stored for an
// endpoint.
constexpr size_t kMaxRules = 50;
constexpr size_t kMaxRecipients = 10;
constexpr int64_t kMaxPerSecondMax = 100;
// The default is filled in when recipients are listed, not when they are saved, so a saved
// recipient may carry no timeout. The minimum and maximum are enforced on save and reported by
// get_recipients under limits.
constexpr int64_t kTimeoutDefault = 10, kTimeoutMin = 1, kTimeoutMax = 60;

// ---------------------------------------------------------------------------------------------
// JSON-RPC

using rpcError = json::rpc::Error;

struct rpcRequest {
  std::string jsonrpc;
  // Kept as raw JSON text so that the reply can echo the caller's id exactly, whether it was a
  // number or a string.
  json::Raw id;
  std::string method;
  json::Raw params;
};
constexpr auto jsonMembers(const rpcRequest*) {
  return json::members(
      json::field("jsonrpc", &rpcRequest::jsonrpc), json::field("id", &rpcRequest::id),
      json::field("method", &rpcRequest::method), json::field("params", &rpcRequest::params));
}

using json::rpc::internalError;
using json::rpc::invalidParams;
using json::rpc::invalidRequest;
using json::rpc::methodNotFound;
using json::rpc::parseError;
using json::rpc::unknownTool;
// Shares its code with the JSON-RPC "invalid params" error but has its own message: invalidParams
// means the tools/call envelope is malformed, this one means the named tool refused its arguments.
const rpcError invalidArguments{-32602, "invalid arguments"};

// ---------------------------------------------------------------------------------------------
// Arguments, decoded strictly: a member the tool does not know is a bad argument.

struct noArgs {};
// An empty member list combined with strict decoding is what makes a tool without arguments refuse
// an object that has members.
constexpr auto jsonMembers(const noArgs*) { return json::members(); }

struct endpointArgs {
  std::string endpoint;
};
constexpr auto jsonMembers(const endpointArgs*) {
  return json::members(json::field("endpoint", &endpointArgs::endpoint));
}

struct listArgs {
  std::string endpoint;
  // Optional so that an absent value can be told from an explicit 0: absent picks a default, while
  // 0 is refused for both.
  std::optional<int64_t> limit, before;
  std::string method, since;
};
constexpr auto jsonMembers(const listArgs*) {
  return json::members(
      json::field("endpoint", &listArgs::endpoint), json::field("limit", &listArgs::limit),
      json::field("before", &listArgs::before), json::field("method", &listArgs::method),
      json::field("since", &listArgs::since));
}

struct requestArgs {
  std::string endpoint;
  // Stays 0 when the caller leaves it out, and get_request refuses ids below 1, so a missing id
  // ends as invalid arguments.
  int64_t id = 0;
};
constexpr auto jsonMembers(const requestArgs*) {
  return json::members(json::field("endpoint", &requestArgs::endpoint),
                       json::field("id", &requestArgs::id));
}

struct waitArgs {
  std::string endpoint;
  std::optional<int64_t> timeout_seconds, after;
};
constexpr auto jsonMembers(const waitArgs*) {
  return json::members(json::field("endpoint", &waitArgs::endpoint),
                       json::field("timeout_seconds", &waitArgs::timeout_seconds),
                       json::field("after", &waitArgs::after));
}

struct condition {
  std::string kind, field, op, value;
  bool negate = false;
};
constexpr auto jsonMembers(const condition*) {
  // The optional parts are dropped from the output when empty or false, so a condition with
  // nothing but a kind is stored as that one member.
  return json::members(json::field("kind", &condition::kind),
                       json::field("field", &condition::field, json::omitEmpty),
                       json::field("op", &condition::op, json::omitEmpty),
                       json::field("value", &condition::value, json::omitEmpty),
                       json::field("negate", &condition::negate, json::omitEmpty));
}

struct namedValue {
  std::string name;
  // An absent value differs from an empty one. Rules insist on a value being present, recipients
  // accept a header without one, and get_recipients clears it so that omitEmpty leaves just the
  // name in the output.
  std::optional<std::string> value;
};
constexpr auto jsonMembers(const namedValue*) {
  return json::members(json::field("name", &namedValue::name),
                       json::field("value", &namedValue::value, json::omitEmpty));
}

struct action {
  std::string kind;
  // Zero stands for "not given": set_rules lets it through without the 100 to 599 check, and
  // omitEmpty keeps it out of the stored text.
  int64_t status = 0;
  std::string content_type, body, body_base64;
  int64_t delay_ms = 0;
  std::string target;
  std::vector<namedValue> headers;
};
constexpr auto jsonMembers(const action*) {
  return json::members(json::field("kind", &action::kind),
                       json::field("status", &action::status, json::omitEmpty),
                       json::field("content_type", &action::content_type, json::omitEmpty),
                       json::field("body", &action::body, json::omitEmpty),
                       json::field("body_base64", &action::body_base64, json::omitEmpty),
                       json::field("delay_ms", &action::delay_ms, json::omitEmpty),
                       json::field("target", &action::target, json::omitEmpty),
                       json::field("headers", &action::headers, json::omitEmpty));
}

struct rule {
  std::string id;
  // Whatever the caller sends here is overwritten by set_rules with the rule's place in the list,
  // counted from 1.
  int64_t ord = 0;
  std::string name;
  // Optional because set_rules requires the member: a plain bool could not tell a forgotten
  // "enabled" from false. The same holds for conditions and actions, which must be present but may
  // be empty lists.
  std::optional<bool> enabled;
  bool stop_on_match = false;
  std::string match_mode;
  std::optional<std::vector<condition>> conditions;
  std::optional<std::vector<action>> actions;
};
constexpr auto jsonMembers(const rule*) {
  return json::members(json::field("id", &rule::id), json::field("ord", &rule::ord),
                       json::field("name", &rule::name), json::field("enabled", &rule::enabled),
                       json::field("stop_on_match", &rule::stop_on_match),
                       json::field("match_mode", &rule::match_mode),
                       json::field("conditions", &rule::conditions),
                       json::field("actions", &rule::actions));
}

struct rulesArgs {
  std::string endpoint;
  std::optional<std::vector<rule>> rules;
};
constexpr auto jsonMembers(const rulesArgs*) {
  return json::members(json::field("endpoint", &rulesArgs::endpoint),
                       json::field("rules", &rulesArgs::rules));
}

struct recipient {
  std::string id, name;
  std::optional<bool> enabled;
  std::string target, match_mode;
  std::vector<condition> conditions;
  // The trailing underscore avoids the C++ keyword; in JSON the member is called "template".
  std::string mode, template_, content_type;
  std::vector<namedValue> headers;
  std::optional<int64_t> max_per_second, timeout_seconds;
};
constexpr auto jsonMembers(const recipient*) {
  return json::members(
      json::field("id", &recipient::id), json::field("name", &recipient::name),
      json::field("enabled", &recipient::enabled), json::field("target", &recipient::target),
      json::field("match_mode", &recipient::match_mode),
      json::field("conditions", &recipient::conditions), json::field("mode", &recipient::mode),
      json::field("template", &recipient::template_),
      json::field("content_type", &recipient::content_type),
      json::field("headers", &recipient::headers),
      json::field("max_per_second", &recipient::max_per_second),
      json::field("timeout_seconds", &recipient::timeout_seconds));
}

// A recipient as get_recipients shows it: its saved members, defaults filled in, then its
// delivery counters and whether it is in force.
struct listedRecipient : recipient {
  json::Raw deliveries{R"({"window_hours":24,"attempts":0,"succeeded":0,"failed":0})"};
  bool in_force = true;
};
constexpr auto jsonMembers(const listedRecipient*) {
  // Takes over the base struct's member list through a typed null pointer, which serves to select
  // the overload and is not dereferenced. A member added to recipient therefore shows up in the
  // listing too.
  return json::members(jsonMembers(static_cast<const recipient*>(nullptr)),
                       json::field("deliveries", &listedRecipient::deliveries),
                       json::field("in_force", &listedRecipient::in_force));
}

struct recipientArgs {
  std::string endpoint;
  std::optional<recipient> recipient_;
};
constexpr auto jsonMembers(const recipientArgs*) {
  return json::members(json::field("endpoint", &recipientArgs::endpoint),
                       json::field("recipient", &recipientArgs::recipient_));
}

struct deleteArgs {
  std::string endpoint, id;
};
constexpr auto jsonMembers(const deleteArgs*) {
  return json::members(json::field("endpoint", &deleteArgs::endpoint),
                       json::field("id", &deleteArgs::id));
}

struct testEventArgs {
  std::string endpoint, provider, event;
};
constexpr auto jsonMembers(const testEventArgs*) {
  return json::members(json::field("endpoint", &testEventArgs::endpoint),
                       json::field("provider", &testEventArgs::provider),
                       json::field("event", &testEventArgs::event));
}

template <class T>
bool decodeArgs(const std::string& text, T& out) {
  // json::decode yields a true value on failure, hence the negation. A required member that is
  // missing does not fail here: it keeps its default, so handlers follow up with checks such as
  // endpoint.empty() or id < 1.
  return !json::decode(text, out, {.strict = true});
}

using net::endpointToken;

// ---------------------------------------------------------------------------------------------
// Sample providers for list_test_events / send_test_event.

struct sampleEvent {
  std::string category, provider, event, title, description, contentType, body;
  std::vector<Pair> headers;
};
// What list_test_events shows of an event; its request stays with the sandbox.
constexpr auto jsonMembers(const sampleEvent*) {
  return json::members(json::field("category", &sampleEvent::category),
                       json::field("provider", &sampleEvent::provider),
                       json::field("event", &sampleEvent::event),
                       json::field("title", &sampleEvent::title),
                       json::field("description", &sampleEvent::description));
}

const std::vector<sampleEvent>& sampleEvents() {
  // Built once on first use and kept for the life of the process, so references and iterators into
  // it stay valid. Both test event tools read this list, which means an entry added here can be
  // listed and sent without further changes.
  static const std::vector<sampleEvent> events = {
      {"payments",
       "yookassa",
       "payment.succeeded",
       "Payment succeeded",
       "A payment was captured.",
       "application/json",
       R"({"type":"notification","event":"payment.succeeded","object":{"id":"2d9f6a3e-000f-5000-9000-1b8e4a3c2f11","status":"succeeded","amount":{"value":"1490.00","currency":"RUB"},"paid":true}})",
       {}},
      {"payments",
       "yookassa",
       "refund.succeeded",
       "Refund succeeded",
       "A refund was completed.",
       "application/json",
       R"({"type":"notification","event":"refund.succeeded","object":{"id":"216749f7-0016-50be-b000-078d43a63ae4","status":"succeeded","amount":{"value":"490.00","currency":"RUB"}}})",
       {}},
      {"messengers",
       "telegram",
       "message",
       "Incoming message",
       "A user wrote to the bot.",
       "application/json",
       R"({"update_id":10000,"message":{"message_id":1365,"from":{"id":1111111,"first_name":"Test"},"chat":{"id":1111111,"type":"private"},"date":1441645532,"text":"/start"}})",
       {}},
      {"developer",
       "github",
       "push",
       "Push",
       "Commits were pushed to a repository.",
       "application/json",
       R"({"ref":"refs/heads/main","before":"0000000000000000000000000000000000000000","after":"1c5f2a7b9d3e4f60718293a4b5c6d7e8f9012345","repository":{"full_name":"octo/hello"},"commits":[{"id":"1c5f2a7b","message":"Fix the build"}]})",
       {{"X-GitHub-Event", "push"}, {"X-GitHub-Delivery", "72d3162e-cc78-11e3-81ab-4c9367dc0958"}}},
      {"crm",
       "amocrm",
       "leads.add",
       "Lead added",
       "A new lead was created.",
       "application/x-www-form-urlencoded",
       "leads%5Badd%5D%5B0%5D%5Bid%5D=123456&leads%5Badd%5D%5B0%5D%5Bname%5D=Test+lead&account%"
       "5Bsubdomain%5D=test",
       {}},
  };
  return events;
}

// A request as the tools show it without its headers and body: the API's summary, and the
// query, which the API's summary leaves to the full record.
void listedMembers(json::Writer& w, const StoredRequest& q) {
  summaryMembers(w, q);
  w.memberOmitEmpty("query_raw", q.queryRaw);
}

void summaries(json::Writer& w, const std::vector<StoredRequest>& items) {
  // Writes a member into the object the caller has open, so it must run inside a jsonText
  // callback. list_requests and wait_for_request share it, which keeps their request entries in
  // one shape.
  w.key("requests");
  w.array([&] {
    for (const StoredRequest& q : items) w.object([&] { listedMembers(w, q); });
  });
}

// The body as text when it is UTF-8, else base64; cut at kBodyShown bytes (a split character
// dropped with the cut).
void bodyMembers(json::Writer& w, const StoredRequest& q) {
  std::string_view body = q.body;
  bool clipped = body.size() > kBodyShown;
  if (clipped) body = body.substr(0, kBodyShown);
  std::string_view text = body;
  // Cutting at a byte count can split a character, so up to four trailing bytes are tried before
  // giving up on text. If the cut leaves two bytes of a three-byte character, the first two passes
  // drop them, the text becomes valid and the loop stops. A body that was not cut is never
  // trimmed, since bad bytes at its end are its own.
  for (int i = 0; clipped && i < 4 && !text.empty() && !base::utf8::valid(text); ++i)
    text.remove_suffix(1);
  bool utf8 = base::utf8::valid(text);
  // The base64 form encodes the cut body, not the trimmed text, so bytes dropped while looking for
  // valid UTF-8 are not lost from binary data.
  w.member("body", utf8 ? std::string(text) : base::base64::encode(body));
  w.member("body_encoding", utf8 ? "utf-8" : "base64");
  // The two flags are independent: body_clipped says this answer shows less than what is stored,
  // body_truncated says the stored body is itself shorter than what was sent.
  w.member("body_clipped", clipped);
  w.member("body_truncated", q.bodyTruncated);
}

// The number of the endpoint's newest stored request; 0 when it has none.
int64_t newestID(const Store& store, const std::string& account, const std::string& token) {
  Page latest;
  // Position 0 means no upper bound, and a limit of 1 fetches just the newest request. The lookup
  // result is ignored, so an unknown endpoint gives 0 as well; wait_for_request checks ownership
  // before relying on this number.
  store.requests(account, token, 0, 1, latest);
  return latest.items.empty() ? 0 : latest.items.front().id;
}

// All stored requests of an endpoint newer than `after`, newest first.
std::vector<StoredRequest> newerThan(const Store& store, const std::string& account,
                                     const std::string& token, int64_t after) {
  Page page;
  store.requests(account, token, 0, store.limits().maxRequests, page);
  // Request numbers grow with time, so comparing ids is enough. With after at 0 nothing is
  // dropped, because ids start at 1.
  std::erase_if(page.items, [&](const StoredRequest& q) { return q.id <= after; });
  return std::move(page.items);
}

bool headerAllowed(std::string_view name) {
  // Names are compared in lower case, so entries here must be lower case too. Most of them
  // describe the connection or the message framing; content-type is refused because rules and
  // recipients carry it in a content_type member of their own.
  static const std::vector<std::string_view> refused = {
      "host",        "content-length", "connection", "keep-alive",       "transfer-encoding",
      "te",          "trailer",        "upgrade",    "proxy-connection", "proxy-authorization",
      "content-type"};
  std::string lower = base::lowerASCII(name);
  // A space, colon or line break in a name would change how the header line is read, so such names
  // are refused along with the empty one. The x-quillmar- prefix is reserved: "X-Quillmar-Id" is
  // refused whatever its case.
  return !name.empty() && name.find_first_of(" :\r\n") == std::string_view::npos &&
         !lower.starts_with("x-quillmar-") &&
         std::find(refused.begin(), refused.end(), lower) == refused.end();
}

// Empty is accepted because set_rules and save_recipient replace it with "all" before storing.
bool validMatchMode(const std::string& m) { return m.empty() || m == "all" || m == "any"; }

// The reason a tool fails with for an endpoint the caller cannot read.
std::string_view endpointRefusal(Lookup l) {
  // Anything other than forbidden is reported as not found, so callers must have ruled out
  // Lookup::found first.
  return l == Lookup::forbidden ? "endpoint.forbidden" : "endpoint.not_found";
}

// Whether `token` names an endpoint of `account`; the failed reply's reason when not.
std::optional<std::string_view> ownedEndpoint(const Store& store, const std::string& account,
                                              const std::string& token) {
  Page none;
  // A limit of 0 asks for no requests at all; just the lookup result matters. Note the inverted
  // sense of the return value: nullopt is success, and a value is the reason to hand to
  // reply::failed.
  Lookup l = store.requests(account, token, 0, 0, none);
  if (l == Lookup::found) return std::nullopt;
  return endpointRefusal(l);
}

// The tools that take no arguments refuse any.
bool noArguments(const std::string& args) {
  noArgs none;
  return decodeArgs(args, none);
}

std::string resultText(const std::string& payload, bool isError) {
  // The tool's JSON travels as a string inside the result's text content, so it is encoded twice
  // and the client has to parse it a second time.
  return json::encode(json::rpc::ToolResult{{{"text", payload}}, isError});
}

std::string responseText(const json::Raw& id, const std::string& result,
                         const std::optional<rpcError>& error) {
  // An absent id is answered as null, as JSON-RPC asks when the request's id could not be read.
  // The result is blanked when there is an error, because a response carries one or the other.
  json::rpc::Response r{
      "2.0", id.empty() ? json::Raw{"null"} : id, {error ? std::string() : result}, error};
  return json::encode(r);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct MCPTools::reply {
  std::optional<rpcError> error;  // a JSON-RPC error instead of a result
  std::string payload;            // the tool's JSON, sent as its text content
  bool isError = false;
  std::shared_ptr<ChunkSource> later;  // the answer comes when a request does (wait_for_request)

  // The payload must already be complete JSON text; it is not encoded again until resultText wraps
  // it.
  static reply ok(std::string payload) {
    return {std::nullopt, std::move(payload), false, nullptr};
  }
  // For a well-formed call that cannot be carried out, such as an endpoint the account does not
  // own. The client sees a normal JSON-RPC result with isError set and a payload like
  // {"reason":"endpoint.not_found"}.
  static reply failed(std::string_view reason) {
    return {std::nullopt,
            json::encode(std::map<std::string, std::string>{{"reason", std::string(reason)}}), true,
            nullptr};
  }
  // For calls that are wrong in themselves or hit an internal error. The payload stays empty
  // because responseText discards the result once an error is set.
  static reply rpc(const rpcError& e) { return {e, {}, false, nullptr}; }
};

MCPTools::MCPTools(Store& store, MCPOptions options)
    : store_(store), options_(std::move(options)) {}

HttpResponse MCPTools::call(const Account& account, const std::string& body) {
  rpcRequest m;
  // Protocol errors are sent with HTTP status 200; the failure is told in the JSON-RPC body. The
  // id is left empty here since the message could not be decoded.
  if (json::decode(body, m)) return jsonAnswer(200, responseText({}, {}, parseError));
  // A message without an id, which JSON-RPC calls a notification, is refused rather than run
  // silently. This check comes before the method check, so an unknown method is reported as such
  // just for otherwise valid requests.
  if (m.jsonrpc != "2.0" || m.method.empty() || m.id.empty() || m.id.text == "null") {
    return jsonAnswer(200, responseText(m.id, {}, invalidRequest));
  }
  if (m.method != "tools/call") return jsonAnswer(200, responseText(m.id, {}, methodNotFound));
  json::rpc::ToolCall p;
  if (m.params.empty() || json::decode(m.params.text, p) || p.name.empty()) {
    return jsonAnswer(200, responseText(m.id, {}, invalidParams));
  }
  // Absent and null arguments both become an empty object, so handlers have an object to decode
  // and the tools without arguments accept either form. The string must outlive run, because
  // toolCall holds references.
  std::string args = p.arguments.empty() || p.arguments.text == "null" ? "{}" : p.arguments.text;
  reply r = run(p.name, toolCall{account, args, m.id});
  if (r.later) {
    HttpResponse response = jsonAnswer(200, {});
    // The answer's body is produced later by the chunk source, which builds the JSON-RPC envelope
    // itself; that is why nothing is wrapped here.
    response.chunks = std::move(r.later);
    return response;
  }
  return jsonAnswer(200, responseText(m.id, resultText(r.payload, r.isError), r.error));
}

MCPTools::reply MCPTools::run(const std::string& name, const toolCall& c) {
  using handler = reply (MCPTools::*)(const toolCall&);
  // A new tool needs a line here besides its handler, or run answers unknownTool. The table is
  // constant and searched in order, with an exact, case-sensitive match on the name.
  static constexpr std::pair<std::string_view, handler> tools[] = {
      {"list_endpoints", &MCPTools::listEndpoints},
      {"create_endpoint", &MCPTools::createEndpoint},
      {"list_test_events", &MCPTools::listTestEvents},
      {"list_requests", &MCPTools::listRequests},
      {"get_request", &MCPTools::getRequest},
      {"wait_for_request", &MCPTools::waitForRequest},
      {"get_rules", &MCPTools::getRules},
      {"set_rules", &MCPTools::setRules},
      {"get_recipients", &MCPTools::getRecipients},
      {"save_recipient", &MCPTools::saveRecipient},
      {"delete_recipient", &MCPTools::deleteRecipient},
      {"send_test_event", &MCPTools::sendTestEvent},
  };
  for (const auto& [toolName, handle] : tools) {
    if (toolName == name) return (this->*handle)(c);
  }
  return reply::rpc(unknownTool);
}

MCPTools::reply MCPTools::listEndpoints(const toolCall& c) {
  if (!noArguments(c.args)) return reply::rpc(invalidArguments);
  std::vector<Endpoint> list = store_.endpoints(c.account.id);
  return reply::ok(jsonText([&](json::Writer& w) {
    w.key("endpoints");
    w.array([&] {
      for (const Endpoint& e : list) writeEndpoint(w, e, options_.ingestURL(e.token));
    });
  }));
}

MCPTools::reply MCPTools::createEndpoint(const toolCall& c) {
  if (!noArguments(c.args)) return reply::rpc(invalidArguments);
  std::optional<Endpoint> created = store_.createEndpoint(c.account.id, "");
  // An empty result from the store is reported as the endpoint limit, as a failed tool result and
  // not a JSON-RPC error, since the call itself was valid.
  if (!created) return reply::failed("endpoint.limit.reached");
  std::string out;
  json::Writer w(out);
  // writeEndpoint writes a whole object, as it does for each array element in list_endpoints, so
  // it goes to a bare writer. jsonText callbacks write members into an object that is already
  // open.
  writeEndpoint(w, *created, options_.ingestURL(created->token));
  return reply::ok(std::move(out));
}

MCPTools::reply MCPTools::listTestEvents(const toolCall& c) {
  if (!noArguments(c.args)) return reply::rpc(invalidArguments);
  return reply::ok(jsonText([&](json::Writer& w) { w.member("events", sampleEvents()); }));
}

MCPTools::reply MCPTools::listRequests(const toolCall& c) {
  listArgs a;
  if (!decodeArgs(c.args, a) || a.endpoint.empty()) return reply::rpc(invalidArguments);
  int64_t limit = a.limit.value_or(kDefaultPage);
  std::optional<base::Time> since;
  if (!a.since.empty()) {
    base::Result<base::Time> t = base::parseRFC3339(a.since);
    if (!t) return reply::rpc(invalidArguments);
    since = *t;
  }
  // An absent before counts as 1 and passes, while an explicit 0 is refused. Limits from 1 to 200
  // are accepted; larger ones are an error and are not lowered.
  if (limit < 1 || limit > kMaxPage || a.before.value_or(1) < 1)
    return reply::rpc(invalidArguments);
  std::string token = endpointToken(a.endpoint);
  Page page;
  Lookup l =
      store_.requests(c.account.id, token, a.before.value_or(0), store_.limits().maxRequests, page);
  if (l != Lookup::found) return reply::failed(endpointRefusal(l));
  std::erase_if(page.items, [&](const StoredRequest& q) {
    return (!a.method.empty() && q.method != a.method) ||
           (since && base::Time::FromSystem(q.receivedAt) < *since);
  });
  int64_t nextBefore = 0;
  // With limit 2 and matches 9, 7 and 5, the page keeps 9 and 7 and next_before is 7; passing that
  // as before brings 5. A next_before of 0 means nothing was cut off, and it must not be sent
  // back, since a before of 0 is refused.
  if (page.items.size() > static_cast<size_t>(limit)) {
    page.items.resize(static_cast<size_t>(limit));
    nextBefore = page.items.back().id;
  }
  return reply::ok(jsonText([&](json::Writer& w) {
    summaries(w, page.items);
    w.member("next_before", nextBefore);
  }));
}

MCPTools::reply MCPTools::getRequest(const toolCall& c) {
  requestArgs a;
  if (!decodeArgs(c.args, a) || a.endpoint.empty() || a.id < 1) return reply::rpc(invalidArguments);
  std::string token = endpointToken(a.endpoint);
  StoredRequest q;
  Lookup l = store_.request(c.account.id, token, a.id, q);
  // The store's notFound covers both a missing endpoint and a missing request. Asking whether the
  // endpoint exists separates them, so the caller learns which of the two was wrong.
  if (l == Lookup::notFound && store_.hasEndpoint(token)) return reply::failed("request.not_found");
  if (l != Lookup::found) return reply::failed(endpointRefusal(l));
  return reply::ok(jsonText([&](json::Writer& w) {
    listedMembers(w, q);
    w.member("host", q.host);
    w.member("headers", q.headers);
    w.member("query", q.query);
    bodyMembers(w, q);
  }));
}

MCPTools::reply MCPTools::waitForRequest(const toolCall& c) {
  waitArgs a;
  if (!decodeArgs(c.args, a) || a.endpoint.empty() || a.timeout_seconds.value_or(1) < 1 ||
      a.after.value_or(0) < 0) {
    return reply::rpc(invalidArguments);
  }
  std::string token = endpointToken(a.endpoint);
  // Opened before anything is looked at, so that a request stored in between still wakes it.
  std::shared_ptr<ChunkSource> stream = options_.streams ? options_.streams->open(token) : nullptr;
  if (auto refused = ownedEndpoint(store_, c.account.id, token)) return reply::failed(*refused);
  // Without after, the wait starts from the newest request now stored, so older ones do not end
  // it. With after given, requests already stored beyond that number count, which lets a client
  // continue from an earlier last_id without a gap.
  int64_t after = a.after ? *a.after : newestID(store_, c.account.id, token);
  // A timeout above the ceiling is shortened, not refused: 300 with a maxWait of 60 waits 60
  // seconds.
  auto seconds =
      std::min<int64_t>(a.timeout_seconds.value_or(kDefaultWaitSeconds), options_.maxWait.count());
  // Both callbacks may run after this handler has returned, so account id, token and JSON-RPC id
  // are captured by value; the references inside the tool call would be gone by then. The store is
  // captured by reference and must outlive the wait.
  auto arrived = [&store = store_, account = c.account.id, token, after] {
    return newestID(store, account, token) > after;
  };
  auto answer = [&store = store_, account = c.account.id, token, after, id = c.id](bool timedOut) {
    std::vector<StoredRequest> found = newerThan(store, account, token, after);
    std::string payload = jsonText([&](json::Writer& w) {
      summaries(w, found);
      // The list is newest first, so its front has the highest number. When nothing came, after is
      // returned unchanged and the client can wait again from the same point.
      w.member("last_id", found.empty() ? after : found.front().id);
      // A request may land just as the timer fires. The list decides then: if it has entries, the
      // answer is not reported as timed out.
      w.member("timed_out", timedOut && found.empty());
    });
    return responseText(id, resultText(payload, false), std::nullopt);
  };
  auto wait = std::make_shared<MCPWait>(std::move(stream), std::move(arrived), std::move(answer));
  timer_.expireAt(std::chrono::steady_clock::now() + std::chrono::seconds(seconds), wait);
  wait->start();
  return {std::nullopt, {}, false, std::move(wait)};
}

MCPTools::reply MCPTools::getRules(const toolCall& c) {
  endpointArgs a;
  if (!decodeArgs(c.args, a) || a.endpoint.empty()) return reply::rpc(invalidArguments);
  std::string token = endpointToken(a.endpoint);
  if (auto refused = ownedEndpoint(store_, c.account.id, token)) return reply::failed(*refused);
  std::string rules;
  {
    std::lock_guard lock(stateMu_);
    // Looking up a token creates its entry with the default "[]" rules, so an endpoint without
    // rules lists none. The ownership check above keeps refused tokens from adding entries. The
    // text is copied so that the answer is built without holding the lock.
    rules = state_[token].rules;
  }
  return reply::ok(jsonText([&](json::Writer& w) {
    w.key("rules");
    // The stored rules are already encoded JSON and are inserted as they are; writing them as a
    // member would turn them into a quoted string.
    w.raw(rules);
    w.key("catalog");
    w.raw(
        R"({"conditions":[{"kind":"method","ops":["eq"]},{"kind":"path","ops":["eq","prefix","contains"]},)"
        R"({"kind":"header","ops":["eq","contains","exists"]},{"kind":"json","ops":["eq","contains","exists"]}],)"
        R"("actions":[{"kind":"respond"},{"kind":"delay"},{"kind":"forward"}]})");
  }));
}

MCPTools::reply MCPTools::setRules(const toolCall& c) {
  rulesArgs a;
  if (!decodeArgs(c.args, a) || a.endpoint.empty() || !a.rules || a.rules->size() > kMaxRules) {
    return reply::rpc(invalidArguments);
  }
  // Checks and fills in the decoded copy while nothing has been stored yet, so one bad rule
  // refuses the whole call and the endpoint keeps its earlier rules.
  for (size_t i = 0; i < a.rules->size(); ++i) {
    rule& r = (*a.rules)[i];
    if (!r.enabled || !r.conditions || !r.actions || !validMatchMode(r.match_mode))
      return reply::rpc(invalidArguments);
    for (const condition& c : *r.conditions) {
      if (c.kind.empty()) return reply::rpc(invalidArguments);
    }
    for (const action& act : *r.actions) {
      // A body may be given as text or as base64 but not both, since there would be no telling
      // which one to use. A status must be 0, meaning not given, or lie between 100 and 599.
      if (act.kind.empty() || (!act.body.empty() && !act.body_base64.empty()) ||
          (act.status != 0 && (act.status < 100 || act.status > 599)) || act.delay_ms < 0) {
        return reply::rpc(invalidArguments);
      }
      // Decoded just to prove it is valid base64; the encoded form is what gets stored.
      if (!act.body_base64.empty() && !base::base64::decode(act.body_base64))
        return reply::rpc(invalidArguments);
      for (const namedValue& h : act.headers) {
        if (!h.value || !headerAllowed(h.name)) return reply::rpc(invalidArguments);
      }
    }
    // The order in the array is authoritative: the first rule becomes 1, the second 2, whatever
    // ord the caller sent. An id that came with the rule is kept, so a client can send back rules
    // it read without changing their identity.
    r.ord = static_cast<int64_t>(i) + 1;
    if (r.id.empty()) r.id = "rule_" + randomToken(6);
    if (r.match_mode.empty()) r.match_mode = "all";
  }
  std::string token = endpointToken(a.endpoint);
  if (auto refused = ownedEndpoint(store_, c.account.id, token)) return reply::failed(*refused);
  std::string stored = json::encode(*a.rules);
  {
    std::lock_guard lock(stateMu_);
    // Replaces the whole list. Rules left out of the call are gone, and an empty array clears
    // them.
    state_[token].rules = stored;
  }
  return reply::ok(jsonText([&](json::Writer& w) {
    w.key("rules");
    w.raw(stored);
  }));
}

MCPTools::reply MCPTools::getRecipients(const toolCall& c) {
  endpointArgs a;
  if (!decodeArgs(c.args, a) || a.endpoint.empty()) return reply::rpc(invalidArguments);
  std::string token = endpointToken(a.endpoint);
  if (auto refused = ownedEndpoint(store_, c.account.id, token)) return reply::failed(*refused);
  std::vector<listedRecipient> list;
  {
    std::lock_guard lock(stateMu_);
    EndpointState& st = state_[token];
    // Walks the id list and not the map, because the map is sorted by id and would lose the order
    // in which recipients were added. The two must hold the same ids, since indexing the map with
    // an unknown id would create an empty entry.
    for (const std::string& id : st.recipients) {
      listedRecipient r;
      // The saved text was written from the plain recipient, without deliveries or in_force, so
      // those keep the defaults set in listedRecipient.
      if (json::decode(st.recipientByID[id], r)) return reply::rpc(internalError);
      // Header values are secrets of the user's recipient: only their names come back.
      for (namedValue& h : r.headers) h.value.reset();
      r.enabled = r.enabled.value_or(true);
      r.max_per_second = r.max_per_second.value_or(0);
      r.timeout_seconds = r.timeout_seconds.value_or(kTimeoutDefault);
      list.push_back(std::move(r));
    }
  }
  return reply::ok(jsonText([&](json::Writer& w) {
    w.member("recipients", list);
    w.key("plan_limit");
    w.integer(static_cast<int64_t>(kMaxRecipients));
    w.member("service_max_per_endpoint", static_cast<int64_t>(kMaxRecipients));
    w.key("limits");
    w.object([&] {
      w.member("max_per_second_max", kMaxPerSecondMax);
      w.member("timeout_seconds_default", kTimeoutDefault);
      w.member("timeout_seconds_min", kTimeoutMin);
      w.member("timeout_seconds_max", kTimeoutMax);
    });
  }));
}

MCPTools::reply MCPTools::saveRecipient(const toolCall& c) {
  recipientArgs a;
  if (!decodeArgs(c.args, a) || a.endpoint.empty() || !a.recipient_)
    return reply::rpc(invalidArguments);
  recipient& r = *a.recipient_;
  std::optional<net::Origin> target = net::parseOrigin(r.target);
  // Unlike max_per_second, where 0 is an ordinary value within range, a timeout of 0 skips the
  // range check; otherwise it must lie between 1 and 60.
  if (!target || !validMatchMode(r.match_mode) ||
      (!r.mode.empty() && r.mode != "original" && r.mode != "template") ||
      r.max_per_second.value_or(0) < 0 || r.max_per_second.value_or(0) > kMaxPerSecondMax ||
      (r.timeout_seconds.value_or(0) != 0 &&
       (*r.timeout_seconds < kTimeoutMin || *r.timeout_seconds > kTimeoutMax))) {
    return reply::rpc(invalidArguments);
  }
  for (const condition& c : r.conditions) {
    if (c.kind.empty()) return reply::rpc(invalidArguments);
  }
  for (const namedValue& h : r.headers) {
    if (!headerAllowed(h.name) ||
        (h.value && h.value->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)) {
      return reply::rpc(invalidArguments);
    }
  }
  std::string token = endpointToken(a.endpoint);
  if (auto refused = ownedEndpoint(store_, c.account.id, token)) return reply::failed(*refused);
  if (r.match_mode.empty()) r.match_mode = "all";
  if (r.mode.empty()) r.mode = "original";
  if (r.content_type.empty()) r.content_type = "application/json";
  // Held to the end of the method, so the count check, the id list and the map change as one step
  // and two saves at once cannot both take the last free place.
  std::lock_guard lock(stateMu_);
  EndpointState& st = state_[token];
  // Read before an id is generated, because afterwards new and existing recipients look the same.
  // The flag is also returned to the caller.
  bool created = r.id.empty();
  if (created) {
    if (st.recipients.size() >= kMaxRecipients) return reply::failed("recipient.limit.reached");
    r.id = "rcp_" + randomToken(6);
    // The id goes into the list here and its text into the map further down, with no return in
    // between; a failure exit added there would leave a listed id with no saved recipient.
    st.recipients.push_back(r.id);
  } else {
    auto saved = st.recipientByID.find(r.id);
    if (saved == st.recipientByID.end()) return reply::failed("recipient.not_found");
    recipient old;
    if (json::decode(saved->second, old)) return reply::rpc(internalError);
    // An empty value keeps the saved one: the assistant never sees it, so it cannot resend it.
    for (namedValue& h : r.headers) {
      // Headers are matched by exact name. If the saved recipient has X-Key and the update sends
      // X-Key with no value, the saved value is put back; a header left out of the update is
      // removed, since the new list replaces the old.
      if (h.value.value_or("").empty()) {
        for (const namedValue& o : old.headers) {
          if (o.name == h.name) h.value = o.value;
        }
      }
    }
    // A rate or timeout left out of an update keeps its saved setting, whereas an explicit 0
    // counts as given and replaces it.
    if (!r.max_per_second) r.max_per_second = old.max_per_second;
    if (!r.timeout_seconds) r.timeout_seconds = old.timeout_seconds;
  }
  st.recipientByID[r.id] = json::encode(r);
  return reply::ok(jsonText([&](json::Writer& w) {
    w.member("id", r.id);
    w.member("created", created);
  }));
}

MCPTools::reply MCPTools::deleteRecipient(const toolCall& c) {
  deleteArgs a;
  if (!decodeArgs(c.args, a) || a.endpoint.empty() || a.id.empty())
    return reply::rpc(invalidArguments);
  std::string token = endpointToken(a.endpoint);
  if (auto refused = ownedEndpoint(store_, c.account.id, token)) return reply::failed(*refused);
  std::lock_guard lock(stateMu_);
  EndpointState& st = state_[token];
  // The map decides whether the recipient exists, as erase returns how many entries it removed.
  // The id then leaves the ordered list under the same lock, so listing cannot meet an id without
  // its saved text.
  if (!st.recipientByID.erase(a.id)) return reply::failed("recipient.not_found");
  std::erase(st.recipients, a.id);
  return reply::ok(jsonText([&](json::Writer& w) { w.member("deleted", true); }));
}

MCPTools::reply MCPTools::sendTestEvent(const toolCall& c) {
  testEventArgs a;
  if (!decodeArgs(c.args, a) || a.endpoint.empty() || a.provider.empty() || a.event.empty()) {
    return reply::rpc(invalidArguments);
  }
  const auto& events = sampleEvents();
  auto e = std::find_if(events.begin(), events.end(), [&](const sampleEvent& s) {
    return s.provider == a.provider && s.event == a.event;
  });
  // The event is looked up before the endpoint, so an unknown provider and event pair is reported
  // even when the endpoint is wrong as well.
  if (e == events.end()) return reply::failed("test_event.not_found");
  std::string token = endpointToken(a.endpoint);
  if (auto refused = ownedEndpoint(store_, c.account.id, token)) return reply::failed(*refused);
  // Builds the record as if the sample had been posted to the endpoint, then hands it to the store
  // directly; no network request is made.
  StoredRequest q;
  q.receivedAt = std::chrono::system_clock::now();
  q.method = "POST";
  q.path = "/t/" + token;
  q.httpVersion = "HTTP/1.1";
  q.remoteIP = "127.0.0.1";
  q.contentType = e->contentType;
  std::string url = options_.ingestURL(token);
  std::optional<net::URL> parsed = net::parseURL(url);
  // Host comes from the endpoint's public URL and includes the port just when the URL names one,
  // for example "localhost:8080". A URL that cannot be parsed gives an empty host.
  q.host = parsed ? parsed->hostText() + (parsed->port.empty() ? "" : ":" + parsed->port) : "";
  q.headers = {{"Host", q.host},
               {"User-Agent", "quillmar-sandbox-test-event/1.0"},
               {"Content-Type", e->contentType}};
  q.headers.insert(q.headers.end(), e->headers.begin(), e->headers.end());
  // The stored body obeys the store's limit, while bodySize and Content-Length keep the full size.
  // With a limit of 100 bytes and a sample of 180, 100 bytes are stored, both sizes say 180 and
  // bodyTruncated is true.
  q.body = e->body.substr(0, store_.limits().maxBody);
  q.bodySize = static_cast<int64_t>(e->body.size());
  q.bodyTruncated = e->body.size() > store_.limits().maxBody;
  q.headers.push_back({"Content-Length", std::to_string(e->body.size())});
  q.responseSource = "sandbox";
  // The record is moved into the store, so q must not be read after this. Ingest can still return
  // nothing although ownership was checked earlier, and that is reported as a missing endpoint.
  std::optional<int64_t> id = store_.ingest(token, std::move(q));
  if (!id) return reply::failed("endpoint.not_found");
  return reply::ok(jsonText([&](json::Writer& w) { w.member("request_id", *id); }));
}

}  // namespace quillmar::sandbox
