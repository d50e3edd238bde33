// The JSON records exchanged with the service's API. Plain data; members are read by the
// common JSON rules (exact name, else any letter case; unknown members ignored) and written in
// the order declared here. A list that the client writes back out (--json) is optional: one the
// service left out or sent as null stays absent and is written as null, one it sent empty stays
// [].
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/timetext.h"
#include "json/json.h"

namespace quillmar::apiclient {

struct Pair {
  std::string Name;
  std::string Value;
};

// One stored request in a list or an event.
struct Summary {
  int64_t ID = 0;  // the request's number within its endpoint
  base::Time ReceivedAt;
  std::string Method;
  std::string Path;
  int64_t BodySize = 0;
  std::string ContentType;
  std::string RemoteIP;  // omitted when empty
  int64_t ResponseStatus = 0;
  std::string ResponseSource;
};

// One stored request in full: the Summary members at the same level, then these.
struct Request : Summary {
  std::string Host;
  std::string HTTPVersion;
  std::string QueryRaw;                      // the query as received, omitted when empty
  std::optional<std::vector<Pair>> Headers;  // in the order received
  std::optional<std::vector<Pair>> Query;
  std::string BodyBase64;      // standard base64 with padding, omitted when empty
  bool BodyTruncated = false;  // the service kept only the beginning of the body
};

// One receiving address.
struct Endpoint {
  std::string Token;
  std::string Name;
  base::Time CreatedAt;
  std::string IngestURL;  // absolute, or a path beginning with "/" relative to the origin
};

// The endpoint list answer.
struct EndpointList {
  std::optional<std::vector<Endpoint>> Items;
};

// One page of a request list. NextBefore is 0 when there is no older page.
struct Page {
  std::vector<Summary> Items;
  int64_t NextBefore = 0;
};

struct Me {
  std::string ID;
  std::string Email;
  std::string DisplayName;
};

// Sent when a device login starts.
struct DeviceInfo {
  std::string ClientVersion;
  std::string OS;  // operating system and architecture, "linux/amd64"
  std::string Host;
};

struct DeviceCode {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;  // absolute, or a path beginning with "/"
  std::string VerificationURIComplete;
  int64_t ExpiresIn = 0;  // seconds
  int64_t Interval = 0;   // seconds between polls
};

// The body of the device token poll.
struct DeviceTokenRequest {
  std::string DeviceCode;
};

struct DeviceToken {
  std::string Token;
  std::string Name;
  std::string ExpiresAt;  // RFC 3339, empty for no expiry; omitted when empty
};

struct Release {
  std::string Version;
  std::string Commit;
  std::string ReleasedAt;
};

struct Policy {
  std::string MinVersion;
};

// An empty JSON object, the body of an endpoint creation.
struct EmptyObject {};

// The error body of a non-success answer.
struct ErrorBody {
  std::string Reason;
  int64_t Interval = 0;
};

// Each record's JSON members, once: reading and writing both follow these tables.
constexpr auto jsonMembers(const Pair*) {
  return json::members(json::field("name", &Pair::Name), json::field("value", &Pair::Value));
}
constexpr auto jsonMembers(const Summary*) {
  return json::members(json::field("id", &Summary::ID),
                       json::field("received_at", &Summary::ReceivedAt),
                       json::field("method", &Summary::Method), json::field("path", &Summary::Path),
                       json::field("body_size", &Summary::BodySize),
                       json::field("content_type", &Summary::ContentType),
                       json::field("remote_ip", &Summary::RemoteIP, json::omitEmpty),
                       json::field("response_status", &Summary::ResponseStatus),
                       json::field("response_source", &Summary::ResponseSource));
}
constexpr auto jsonMembers(const Request*) {
  return json::members(
      jsonMembers(static_cast<const Summary*>(nullptr)), json::field("host", &Request::Host),
      json::field("http_version", &Request::HTTPVersion),
      json::field("query_raw", &Request::QueryRaw, json::omitEmpty),
      json::field("headers", &Request::Headers), json::field("query", &Request::Query),
      json::field("body_base64", &Request::BodyBase64, json::omitEmpty),
      json::field("body_truncated", &Request::BodyTruncated));
}
constexpr auto jsonMembers(const Endpoint*) {
  return json::members(json::field("token", &Endpoint::Token), json::field("name", &Endpoint::Name),
                       json::field("created_at", &Endpoint::CreatedAt),
                       json::field("ingest_url", &Endpoint::IngestURL));
}
constexpr auto jsonMembers(const EndpointList*) {
  return json::members(json::field("items", &EndpointList::Items));
}
constexpr auto jsonMembers(const Page*) {
  return json::members(json::field("items", &Page::Items),
                       json::field("next_before", &Page::NextBefore, json::omitEmpty));
}
constexpr auto jsonMembers(const Me*) {
  return json::members(json::field("id", &Me::ID), json::field("email", &Me::Email),
                       json::field("display_name", &Me::DisplayName));
}
constexpr auto jsonMembers(const DeviceInfo*) {
  return json::members(json::field("client_version", &DeviceInfo::ClientVersion),
                       json::field("os", &DeviceInfo::OS), json::field("host", &DeviceInfo::Host));
}
constexpr auto jsonMembers(const DeviceCode*) {
  return json::members(
      json::field("device_code", &DeviceCode::DeviceCode),
      json::field("user_code", &DeviceCode::UserCode),
      json::field("verification_uri", &DeviceCode::VerificationURI),
      json::field("verification_uri_complete", &DeviceCode::VerificationURIComplete),
      json::field("expires_in", &DeviceCode::ExpiresIn),
      json::field("interval", &DeviceCode::Interval));
}
constexpr auto jsonMembers(const DeviceTokenRequest*) {
  return json::members(json::field("device_code", &DeviceTokenRequest::DeviceCode));
}
constexpr auto jsonMembers(const DeviceToken*) {
  return json::members(json::field("token", &DeviceToken::Token),
                       json::field("name", &DeviceToken::Name),
                       json::field("expires_at", &DeviceToken::ExpiresAt, json::omitEmpty));
}
constexpr auto jsonMembers(const Release*) {
  return json::members(json::field("version", &Release::Version),
                       json::field("commit", &Release::Commit),
                       json::field("released_at", &Release::ReleasedAt));
}
constexpr auto jsonMembers(const Policy*) {
  return json::members(json::field("min_version", &Policy::MinVersion));
}
constexpr auto jsonMembers(const EmptyObject*) { return json::members(); }
constexpr auto jsonMembers(const ErrorBody*) {
  return json::members(json::field("reason", &ErrorBody::Reason),
                       json::field("interval", &ErrorBody::Interval));
}

}  // namespace quillmar::apiclient
