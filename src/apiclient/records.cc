/*
 * Converts each API record from and to JSON with a fromJSON and toJSON pair. A reader puts an
 * ObjectMapper over the value and maps member after member through a chain of &&, so it stops at
 * the first failure and returns false, with earlier members possibly already stored. A writer
 * emits its members in the order of the calls, inside one object. Member names, their order and
 * the ones omitted when empty agree with the jsonMembers tables in records.h, so a change to a
 * record touches both places.
 */
#include "apiclient/records.h"

namespace quillmar::apiclient {

namespace {

// Takes the caller's mapper instead of making its own, so the Summary members are looked up in the
// same object that a Request's further members come from.
bool mapSummary(json::ObjectMapper& o, Summary& s) {
  return o.map("id", s.ID) && o.map("received_at", s.ReceivedAt) && o.map("method", s.Method) &&
         o.map("path", s.Path) && o.map("body_size", s.BodySize) &&
         o.map("content_type", s.ContentType) && o.map("remote_ip", s.RemoteIP) &&
         o.map("response_status", s.ResponseStatus) && o.map("response_source", s.ResponseSource);
}

// Opens no object of its own: the caller has to be inside w.object. That is what puts these
// members beside a Request's own ones rather than in a nested object.
void writeSummary(json::Writer& w, const Summary& s) {
  w.member("id", s.ID);
  w.member("received_at", s.ReceivedAt);
  w.member("method", s.Method);
  w.member("path", s.Path);
  w.member("body_size", s.BodySize);
  w.member("content_type", s.ContentType);
  w.memberOmitEmpty("remote_ip", s.RemoteIP);
  w.member("response_status", s.ResponseStatus);
  w.member("response_source", s.ResponseSource);
}

}  // namespace

bool fromJSON(const json::Value& v, Pair& p, json::Path path) {
  json::ObjectMapper o(v, path);
  return o && o.map("name", p.Name) && o.map("value", p.Value);
}
void toJSON(json::Writer& w, const Pair& p) {
  w.object([&] {
    w.member("name", p.Name);
    w.member("value", p.Value);
  });
}

bool fromJSON(const json::Value& v, Summary& s, json::Path path) {
  json::ObjectMapper o(v, path);
  return o && mapSummary(o, s);
}
void toJSON(json::Writer& w, const Summary& s) {
  w.object([&] { writeSummary(w, s); });
}

bool fromJSON(const json::Value& v, Request& r, json::Path path) {
  json::ObjectMapper o(v, path);
  return o && mapSummary(o, r) && o.map("host", r.Host) && o.map("http_version", r.HTTPVersion) &&
         o.map("query_raw", r.QueryRaw) && o.map("headers", r.Headers) &&
         o.map("query", r.Query) && o.map("body_base64", r.BodyBase64) &&
         o.map("body_truncated", r.BodyTruncated);
}
// A Request converts to Summary, so without this overload the Summary one would accept it and
// write only the shared members.
void toJSON(json::Writer& w, const Request& r) {
  w.object([&] {
    writeSummary(w, r);
    w.member("host", r.Host);
    w.member("http_version", r.HTTPVersion);
    w.memberOmitEmpty("query_raw", r.QueryRaw);
    // Both lists use member rather than memberOmitEmpty, so that an absent one still shows up, as
    // null, and can be told from an empty [].
    w.member("headers", r.Headers);
    w.member("query", r.Query);
    w.memberOmitEmpty("body_base64", r.BodyBase64);
    w.member("body_truncated", r.BodyTruncated);
  });
}

bool fromJSON(const json::Value& v, Endpoint& e, json::Path path) {
  json::ObjectMapper o(v, path);
  // created_at goes into a base::Time, unlike released_at and expires_at, which stay plain text
  // and are not parsed as times here.
  return o && o.map("token", e.Token) && o.map("name", e.Name) &&
         o.map("created_at", e.CreatedAt) && o.map("ingest_url", e.IngestURL);
}
void toJSON(json::Writer& w, const Endpoint& e) {
  w.object([&] {
    w.member("token", e.Token);
    w.member("name", e.Name);
    w.member("created_at", e.CreatedAt);
    w.member("ingest_url", e.IngestURL);
  });
}

bool fromJSON(const json::Value& v, EndpointList& l, json::Path path) {
  json::ObjectMapper o(v, path);
  return o && o.map("items", l.Items);
}
void toJSON(json::Writer& w, const EndpointList& l) {
  w.object([&] { w.member("items", l.Items); });
}

bool fromJSON(const json::Value& v, Page& p, json::Path path) {
  json::ObjectMapper o(v, path);
  // Items is a plain vector, unlike EndpointList's optional one, so an absent list cannot be told
  // from an empty one afterwards.
  return o && o.map("items", p.Items) && o.map("next_before", p.NextBefore);
}
void toJSON(json::Writer& w, const Page& p) {
  w.object([&] {
    w.member("items", p.Items);
    // A NextBefore of 0 means no older page and leaves the member out; 9 is written as
    // "next_before":9.
    w.memberOmitEmpty("next_before", p.NextBefore);
  });
}

bool fromJSON(const json::Value& v, Me& m, json::Path path) {
  json::ObjectMapper o(v, path);
  return o && o.map("id", m.ID) && o.map("email", m.Email) && o.map("display_name", m.DisplayName);
}
void toJSON(json::Writer& w, const Me& m) {
  w.object([&] {
    w.member("id", m.ID);
    w.member("email", m.Email);
    w.member("display_name", m.DisplayName);
  });
}

bool fromJSON(const json::Value& v, DeviceInfo& d, json::Path path) {
  json::ObjectMapper o(v, path);
  return o && o.map("client_version", d.ClientVersion) && o.map("os", d.OS) &&
         o.map("host", d.Host);
}
void toJSON(json::Writer& w, const DeviceInfo& d) {
  w.object([&] {
    w.member("client_version", d.ClientVersion);
    w.member("os", d.OS);
    w.member("host", d.Host);
  });
}

// The type has a data member of its own name, which C++ allows only as long as the type declares
// no constructor.
bool fromJSON(const json::Value& v, DeviceCode& d, json::Path path) {
  json::ObjectMapper o(v, path);
  return o && o.map("device_code", d.DeviceCode) && o.map("user_code", d.UserCode) &&
         o.map("verification_uri", d.VerificationURI) &&
         o.map("verification_uri_complete", d.VerificationURIComplete) &&
         o.map("expires_in", d.ExpiresIn) && o.map("interval", d.Interval);
}
void toJSON(json::Writer& w, const DeviceCode& d) {
  w.object([&] {
    w.member("device_code", d.DeviceCode);
    w.member("user_code", d.UserCode);
    w.member("verification_uri", d.VerificationURI);
    w.member("verification_uri_complete", d.VerificationURIComplete);
    w.member("expires_in", d.ExpiresIn);
    w.member("interval", d.Interval);
  });
}

bool fromJSON(const json::Value& v, DeviceTokenRequest& d, json::Path path) {
  json::ObjectMapper o(v, path);
  return o && o.map("device_code", d.DeviceCode);
}
void toJSON(json::Writer& w, const DeviceTokenRequest& d) {
  w.object([&] { w.member("device_code", d.DeviceCode); });
}

bool fromJSON(const json::Value& v, DeviceToken& d, json::Path path) {
  json::ObjectMapper o(v, path);
  return o && o.map("token", d.Token) && o.map("name", d.Name) && o.map("expires_at", d.ExpiresAt);
}
void toJSON(json::Writer& w, const DeviceToken& d) {
  w.object([&] {
    w.member("token", d.Token);
    w.member("name", d.Name);
    // Leaving out an empty expiry gives {"token":"tk","name":"laptop"} for a token without one.
    w.memberOmitEmpty("expires_at", d.ExpiresAt);
  });
}

bool fromJSON(const json::Value& v, Release& r, json::Path path) {
  json::ObjectMapper o(v, path);
  return o && o.map("version", r.Version) && o.map("commit", r.Commit) &&
         o.map("released_at", r.ReleasedAt);
}
void toJSON(json::Writer& w, const Release& r) {
  w.object([&] {
    w.member("version", r.Version);
    w.member("commit", r.Commit);
    w.member("released_at", r.ReleasedAt);
  });
}

bool fromJSON(const json::Value& v, Policy& p, json::Path path) {
  json::ObjectMapper o(v, path);
  return o && o.map("min_version", p.MinVersion);
}
void toJSON(json::Writer& w, const Policy& p) {
  w.object([&] { w.member("min_version", p.MinVersion); });
}

bool fromJSON(const json::Value& v, EmptyObject&, json::Path path) {
  json::ObjectMapper o(v, path);
  // With no members to map, the mapper's own test is the whole result. The cast makes the
  // conversion explicit, which && does implicitly in the other readers but a return statement
  // would not do for an explicit operator bool.
  return static_cast<bool>(o);
}
void toJSON(json::Writer& w, const EmptyObject&) {
  w.object([] {});
}

bool fromJSON(const json::Value& v, ErrorBody& e, json::Path path) {
  json::ObjectMapper o(v, path);
  return o && o.map("reason", e.Reason) && o.map("interval", e.Interval);
}
void toJSON(json::Writer& w, const ErrorBody& e) {
  w.object([&] {
    w.member("reason", e.Reason);
    // Written even when 0; no member of an error body is omitted.
    w.member("interval", e.Interval);
  });
}

}  // namespace quillmar::apiclient
