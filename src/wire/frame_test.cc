#include "wire/frame.h"

#include <gtest/gtest.h>

#include <random>

namespace quillmar::wire {
namespace {

TEST(FrameTest, EncodeOmitsEmptyMembersInDeclarationOrder) {
  struct Case {
    std::string name;
    Frame frame;
    std::string want;
  };
  Frame full{
      "response", "1.2", "linux", "ep",   "http://t", {"drain"}, "s1",
      5,          30,    "d1",    "POST", "/p",       "a=1",     {{"X-A", "1"}, {"X-A", "2"}},
      "hi",       200,   "why",   "<&>"};
  std::vector<Case> cases = {
      {"hello without version",
       {.Type = "hello",
        .OS = "linux",
        .Endpoint = "ep",
        .Target = "http://localhost:3000/",
        .Features = {"drain"}},
       R"({"type":"hello","os":"linux","endpoint":"ep","target":"http://localhost:3000/","features":["drain"]})"},
      {"response without body",
       {.Type = "response", .DeliveryID = "d1", .Status = 204},
       R"({"type":"response","delivery_id":"d1","status":204})"},
      {"type always written", {}, R"({"type":""})"},
      {"every member", full,
       R"({"type":"response","version":"1.2","os":"linux","endpoint":"ep","target":"http://t","features":["drain"],)"
       R"("session_id":"s1","ping_sec":5,"deliver_timeout_sec":30,"delivery_id":"d1","method":"POST","path":"/p",)"
       R"("query":"a=1","headers":[{"name":"X-A","value":"1"},{"name":"X-A","value":"2"}],"body":"aGk=","status":200,)"
       R"("reason":"why","message":"\u003c\u0026\u003e"})"},
      {"binary body",
       {.Type = "request", .Body = std::string("\0\xff\xfe", 3)},
       R"({"type":"request","body":"AP/+"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.frame), c.want) << c.name;
    EXPECT_EQ(json::encode(c.frame), c.want) << c.name;
  }
}

TEST(FrameTest, LargeBodyEncodesInChunksAndReadsBack) {
  // Longer than one encoding chunk and not a multiple of three, so the joins and the final
  // padding are both exercised.
  std::string body(3 * 64 * 1024 * 2 + 7, '\0');
  std::mt19937 rng(7);
  for (char& c : body) c = static_cast<char>(rng());
  Frame f{.Type = "response", .DeliveryID = "d", .Body = body, .Status = 200};
  std::string text = Encode(f);
  EXPECT_EQ(text, json::encode(f));
  auto back = Decode(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, f);
}

TEST(FrameTest, DecodeFollowsTheReadingRules) {
  struct Case {
    std::string name, text;
    Frame want;
  };
  std::vector<Case> cases = {
      {"upper-case names",
       R"({"TYPE":"welcome","SESSION_ID":"s","PING_SEC":5,"Deliver_Timeout_Sec":9})",
       {.Type = "welcome", .SessionID = "s", .PingSec = 5, .DeliverTimeoutSec = 9}},
      {"null as empty",
       R"({"type":"request","headers":null,"body":null,"status":null,"path":null})",
       {.Type = "request"}},
      {"unknown members ignored",
       R"({"type":"bye","reason":"server.restart","extra":{"x":[1]}})",
       {.Type = "bye", .Reason = "server.restart"}},
      {"request",
       R"({"type":"request","delivery_id":"d","method":"PUT","path":"/a b","query":"x=1","headers":[{"Name":"H","VALUE":"v"}],"body":"aGk="})",
       {.Type = "request",
        .DeliveryID = "d",
        .Method = "PUT",
        .Path = "/a b",
        .Query = "x=1",
        .Headers = {{"H", "v"}},
        .Body = "hi"}},
  };
  for (const Case& c : cases) {
    auto f = Decode(c.text);
    ASSERT_TRUE(f) << c.name << ": " << f.error().message();
    EXPECT_EQ(*f, c.want) << c.name;
  }
}

TEST(FrameTest, WrongTypeFailsTheWholeFrame) {
  for (std::string text :
       {R"({"type":"welcome","ping_sec":"5"})", R"({"type":"request","headers":{"a":"b"}})",
        R"({"type":"hello","features":[1]})", R"({"type":"request","body":"not base64!"})",
        R"({"type":"response","status":1.5})", R"({"type":7})", R"(["type"])",
        R"({"type":"x"} junk)"}) {
    auto f = Decode(text);
    EXPECT_FALSE(f) << text;
  }
}

}  // namespace
}  // namespace quillmar::wire
