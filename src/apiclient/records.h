// The JSON records exchanged with the service's API. Plain data; members are read by the
// common JSON rules (exact name, else any letter case; unknown members ignored) and written in
// the order declared here.
#pragma once

#include <cstdint>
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
  std::string QueryRaw;  // the query as received, omitted when empty
  std::vector<Pair> Headers;
  std::vector<Pair> Query;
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
  std::vector<Endpoint> Items;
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

#define QUILLMAR_APICLIENT_RECORD(T)                              \
  bool fromJSON(const json::Value& v, T& out, json::Path path); \
  void toJSON(json::Writer& w, const T& in);
QUILLMAR_APICLIENT_RECORD(Pair)
QUILLMAR_APICLIENT_RECORD(Summary)
QUILLMAR_APICLIENT_RECORD(Request)
QUILLMAR_APICLIENT_RECORD(Endpoint)
QUILLMAR_APICLIENT_RECORD(EndpointList)
QUILLMAR_APICLIENT_RECORD(Page)
QUILLMAR_APICLIENT_RECORD(Me)
QUILLMAR_APICLIENT_RECORD(DeviceInfo)
QUILLMAR_APICLIENT_RECORD(DeviceCode)
QUILLMAR_APICLIENT_RECORD(DeviceTokenRequest)
QUILLMAR_APICLIENT_RECORD(DeviceToken)
QUILLMAR_APICLIENT_RECORD(Release)
QUILLMAR_APICLIENT_RECORD(Policy)
QUILLMAR_APICLIENT_RECORD(EmptyObject)
QUILLMAR_APICLIENT_RECORD(ErrorBody)
#undef QUILLMAR_APICLIENT_RECORD

}  // namespace quillmar::apiclient
