/*
 * Writes a stored request as JSON members into an object the caller has opened. The full form
 * starts by calling the summary form, so a member added to the summary appears in both.
 */
#include "sandbox/records.h"

#include "base/base64.h"

namespace quillmar::sandbox {

void summaryMembers(json::Writer& w, const StoredRequest& q) {
  w.member("id", q.id);
  w.member("received_at", localTime(q.receivedAt));
  w.member("method", q.method);
  w.member("path", q.path);
  // The size as sent, which is larger than the stored body when bodyTruncated is set.
  w.member("body_size", q.bodySize);
  w.member("content_type", q.contentType);
  w.memberOmitEmpty("remote_ip", q.remoteIP);
  w.member("response_status", q.responseStatus);
  w.member("response_source", q.responseSource);
}

void requestMembers(json::Writer& w, const StoredRequest& q) {
  summaryMembers(w, q);
  w.member("host", q.host);
  w.member("http_version", q.httpVersion);
  w.memberOmitEmpty("query_raw", q.queryRaw);
  w.member("headers", q.headers);
  w.member("query", q.query);
  w.memberOmitEmpty("body_base64", base::base64::encode(q.body));
  w.member("body_truncated", q.bodyTruncated);
}

}  // namespace quillmar::sandbox
