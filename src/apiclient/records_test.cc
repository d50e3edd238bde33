/*
 * Pins how the records are read from JSON and the exact text they are written as, including which
 * members disappear when empty. json::decode returns a value that tests true on failure, so
 * ASSERT_FALSE around it means that decoding succeeded.
 */
#include "apiclient/records.h"

#include <gtest/gtest.h>

namespace quillmar::apiclient {
namespace {

TEST(Records, DecodeByTheReadingRules) {
  Request r;
  // The input mixes exact names with other letter cases ("ID", "VALUE") and an unknown member, and
  // leaves out others, which then have to keep their defaults.
  ASSERT_FALSE(json::decode(
      R"({"ID":12,"received_at":"2026-09-01T10:00:00.5+03:00","Method":"POST","path":"/t/x",
          "headers":[{"name":"A","value":"1"},{"Name":"B","VALUE":"2"}],"unknown":true})",
      r));
  EXPECT_EQ(r.ID, 12);
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.Path, "/t/x");
  ASSERT_TRUE(r.Headers);
  ASSERT_EQ(r.Headers->size(), 2u);
  EXPECT_EQ((*r.Headers)[1].Name, "B");
  EXPECT_EQ((*r.Headers)[1].Value, "2");
  EXPECT_EQ(r.BodyBase64, "");
  EXPECT_FALSE(r.BodyTruncated);

  Page p;
  ASSERT_FALSE(json::decode(R"({"items":[{"id":3},{"id":2}]})", p));
  ASSERT_EQ(p.Items.size(), 2u);
  EXPECT_EQ(p.Items[1].ID, 2);
  EXPECT_EQ(p.NextBefore, 0);

  Endpoint e;
  ASSERT_FALSE(json::decode(R"({"Token":"tok","NAME":"n","created_at":null})", e));
  EXPECT_EQ(e.Token, "tok");
  EXPECT_EQ(e.Name, "n");
  EXPECT_TRUE(e.CreatedAt.isZero());

  EndpointList list;
  // Both a text that is no time and a number have to fail, and one bad item has to fail the whole
  // list.
  EXPECT_TRUE(json::decode(R"({"items":[{"token":"a","created_at":"yesterday"}]})", list));
  EXPECT_TRUE(json::decode(R"({"items":[{"token":"a","created_at":5}]})", list));
}

TEST(Records, EncodeKeepsOrderOffsetsAndOmissions) {
  Endpoint e;
  ASSERT_FALSE(json::decode(
      R"({"token":"t","name":"","created_at":"2026-09-01T10:00:00.5+03:00","ingest_url":"/t/t"})",
      e));
  // Input and expected output are the same text: the offset +03:00 and the fraction .5 must
  // survive and not be converted to UTC.
  EXPECT_EQ(
      json::encode(e),
      R"({"token":"t","name":"","created_at":"2026-09-01T10:00:00.5+03:00","ingest_url":"/t/t"})");

  struct Case {
    std::string encoded, want;
  } cases[] = {
      {json::encode(Summary{}),
       R"({"id":0,"received_at":"0001-01-01T00:00:00Z","method":"","path":"","body_size":0,"content_type":"","response_status":0,"response_source":""})"},
      {json::encode(Page{}), R"({"items":[]})"},
      {json::encode(Page{{}, 9}), R"({"items":[],"next_before":9})"},
      {json::encode(DeviceToken{"tk", "laptop", ""}), R"({"token":"tk","name":"laptop"})"},
      {json::encode(DeviceInfo{"1.2.3", "linux/amd64", "box"}),
       R"({"client_version":"1.2.3","os":"linux/amd64","host":"box"})"},
      {json::encode(EmptyObject{}), "{}"},
      {json::encode(DeviceTokenRequest{"<&>"}), R"({"device_code":"\u003c\u0026\u003e"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encoded, c.want);

  Request r;
  r.ID = 1;
  r.RemoteIP = "10.0.0.1";
  r.QueryRaw = "a=1";
  r.BodyBase64 = "eA==";
  r.BodyTruncated = true;
  std::string text = json::encode(r);
  // The Summary members come first, at the same level, then the full request's own.
  EXPECT_NE(
      text.find(R"("remote_ip":"10.0.0.1","response_status":0,"response_source":"","host":"")"),
      std::string::npos)
      << text;
  // The closing brace in the expected text shows that body_truncated is the last member.
  EXPECT_NE(
      text.find(
          R"("query_raw":"a=1","headers":null,"query":null,"body_base64":"eA==","body_truncated":true})"),
      std::string::npos)
      << text;
}

// A request written back out (tail --json) keeps its lists as the service sent them.
TEST(Records, ListsStayAbsentOrEmptyAsSent) {
  // A non-empty lists value starts with a comma because it is appended to {"id":1 before the
  // closing brace.
  struct Case {
    std::string lists, want;
  } cases[] = {
      {"", R"("headers":null,"query":null)"},
      {R"(,"headers":null,"query":null)", R"("headers":null,"query":null)"},
      {R"(,"headers":[],"query":[])", R"("headers":[],"query":[])"},
      {R"(,"headers":[{"name":"A","value":"1"}],"query":null)",
       R"("headers":[{"name":"A","value":"1"}],"query":null)"},
  };
  for (const Case& c : cases) {
    Request r;
    ASSERT_FALSE(json::decode(R"({"id":1)" + c.lists + "}", r)) << c.lists;
    std::string text = json::encode(r);
    // query_raw and body_base64 are empty and so omitted, which makes the two lists the direct
    // neighbours of http_version and body_truncated.
    EXPECT_NE(text.find(R"("http_version":"",)" + c.want + R"(,"body_truncated":false})"),
              std::string::npos)
        << c.lists << " gave " << text;
  }

  EndpointList list;
  ASSERT_FALSE(json::decode("{}", list));
  EXPECT_EQ(json::encode(list), R"({"items":null})");
  ASSERT_FALSE(json::decode(R"({"items":[]})", list));
  EXPECT_EQ(json::encode(list), R"({"items":[]})");
}

}  // namespace
}  // namespace quillmar::apiclient
