// The API's JSON form of the store's records, shared by the REST routes, the export and the MCP
// tools.
#pragma once

#include <string>

#include "json/json.h"
#include "sandbox/store.h"
#include "sandbox/text.h"

namespace quillmar::sandbox {

constexpr auto jsonMembers(const Pair*) {
  return json::members(json::field("name", &Pair::name), json::field("value", &Pair::value));
}

// An endpoint with the URL its webhooks are sent to.
inline void writeEndpoint(json::Writer& w, const Endpoint& e, const std::string& ingestURL) {
  w.object([&] {
    w.member("token", e.token);
    w.member("name", e.name);
    w.member("created_at", localTime(e.createdAt));
    w.member("ingest_url", ingestURL);
  });
}

// The members of a stored request in a list: no headers, no body. Written by hand, as the time
// is shown in the machine's zone.
void summaryMembers(json::Writer& w, const StoredRequest& q);
// The members of a stored request in full: the summary's, then the rest with the body in
// base64.
void requestMembers(json::Writer& w, const StoredRequest& q);

}  // namespace quillmar::sandbox
