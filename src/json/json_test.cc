/*
 * Exercises the JSON library from both ends: parsing text into a Value tree, binding it to records
 * through decode, and writing values, records and raw text back out. Most tests loop over a local
 * table of cases, with SCOPED_TRACE or a streamed message naming the one that fails. A
 * base::Status is true when it holds an error, so ASSERT_FALSE(decode(...)) expects success,
 * whereas a base::Result is true when it holds a value. The Pair, Record and Extended types in the
 * middle are shared by the decoding and writing tests, and their jsonMembers overloads tie member
 * names to fields.
 */
#include "json/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace quillmar::json {
namespace {

using ::testing::HasSubstr;

// Arrays inside one another, the innermost empty: nested(2) is "[[]]". The byte at index n of the
// opening run therefore opens level n + 1.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Covers the grammar's accepted forms along with what each decodes to. Numbers keep their
// spelling, a surrogate pair joins into one character, and bytes that are not valid UTF-8 become
// U+FFFD one by one, so the three bytes ED A0 80 give three replacements.
TEST(Parse, AcceptsValidDocuments) {
  struct Case {
    std::string doc;
    Kind kind;
    std::string text;  // decoded string, or number text as kept
  };
  // The last entry sits exactly on the default depth limit of 512. The repeated "a" in the object
  // before it shows that duplicate names are not a syntax error.
  const Case cases[] = {
      {"0", Kind::Number, "0"},
      {"-0", Kind::Number, "-0"},
      {"1.0", Kind::Number, "1.0"},
      {"1e5", Kind::Number, "1e5"},
      {"-12.5E-3", Kind::Number, "-12.5E-3"},
      {"1E+2", Kind::Number, "1E+2"},
      {"123456789012345678901234567890", Kind::Number, "123456789012345678901234567890"},
      {" \t\r\n true \n", Kind::Bool, ""},
      {"null", Kind::Null, ""},
      {R"("\"\\\/\b\f\n\r\t")", Kind::String, "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", Kind::String, "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\u0000")", Kind::String, std::string(1, '\0')},
      {R"("\ud83d\ude00")", Kind::String, "\xF0\x9F\x98\x80"},
      // Lone surrogates are grammatical; they decode as U+FFFD.
      {R"("\ud800")", Kind::String, "\xEF\xBF\xBD"},
      {R"("\udc00x")", Kind::String, "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")", Kind::String,
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud800\ud800\udc00")", Kind::String, "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {"\"\xC3\xA9\"", Kind::String, "\xC3\xA9"},
      {"\"a\xFF"
       "b\"",
       Kind::String,
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xED\xA0\x80\"", Kind::String, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\x7F\"", Kind::String, "\x7F"},
      {R"({"a":[],"b":{},"a":1})", Kind::Object, ""},
      {nested(512), Kind::Array, ""},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters because the nested document is 1024 bytes long and would swamp a
    // failure message.
    SCOPED_TRACE(c.doc.substr(0, 40));
    EXPECT_TRUE(valid(c.doc));  // checks without building the tree
    base::Result<Value> v = parse(c.doc);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->kind(), c.kind);
    // Only strings and numbers have a text to compare; for the other kinds the table holds an
    // empty placeholder.
    if (c.kind == Kind::String) {
      EXPECT_EQ(*v->asString(), c.text);
    } else if (c.kind == Kind::Number) {
      EXPECT_EQ(v->numberText(), c.text);
    }
  }
}

// Each offset counts bytes from the start of the text and points at what made the document
// invalid. A bad escape is reported at its backslash, a bad literal at its first letter, and a
// document that ends too soon at its length, as with "[1,2" at 4.
TEST(Parse, RefusesInvalidDocumentsWithPosition) {
  struct Case {
    std::string doc;
    size_t offset;
  };
  // In "[1,]" the comma is at 2 and the bracket that should have been a value at 3. With 513
  // nested arrays the first bracket too many is the 513th, at offset 512.
  const Case cases[] = {
      {"", 0},
      {"   ", 3},
      {"01", 0},
      {"-01", 0},
      {"-", 1},
      {"1.", 2},
      {".5", 0},
      {"1e", 2},
      {"1e+", 3},
      {"+1", 0},
      {"NaN", 0},
      {"[1,]", 3},
      {R"({"a":1,})", 7},
      {"[1 2]", 3},
      {R"({"a" 1})", 5},
      {"{a:1}", 1},
      {"{'a':1}", 1},
      {"[1,2", 4},
      {"\"abc", 4},
      {"\"a\x01\"", 2},
      {"\"a\tb\"", 2},
      {R"("\q")", 1},
      {R"("\u12")", 1},
      {R"("\u12G4")", 1},
      {"\xEF\xBB\xBF{}", 0},
      {"1 2", 2},
      {"{} x", 3},
      {"nul", 0},
      {"True", 0},
      {"[tru]", 1},
      {nested(513), 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc.substr(0, 40));
    EXPECT_FALSE(valid(c.doc));
    base::Result<Value> v = parse(c.doc);
    // Has to stop the test here, since the lines below read the error that only a failed result
    // holds.
    ASSERT_FALSE(v);
    // The offset is available as a typed field as well as in the message, so callers need not
    // parse the text to find it.
    const SyntaxError* se = base::as<SyntaxError>(v.error());
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->offset, c.offset) << v.error().message();
    EXPECT_THAT(v.error().message(), HasSubstr("at offset " + std::to_string(c.offset)));
  }
}

TEST(Parse, DeepNestingIsAnErrorNotACrash) {
  // Objects and arrays share one depth count. In the second document the object is level 1, so the
  // 512th bracket is already level 513 and is refused.
  for (std::string doc : {std::string(1'000'000, '['), "{\"a\":" + nested(100'000) + "}"}) {
    base::Result<Value> v = parse(doc);
    ASSERT_FALSE(v);
    EXPECT_THAT(v.error().message(), HasSubstr("nesting deeper than 512"));
  }
}

// Conversions work from the number's text, and each gives nullopt when that text does not fit the
// type asked for. An integer must be spelled as one: "1.0" and "1e2" have whole values but convert
// only to double.
TEST(Value, NumberConversionsCheckRangeAndFraction) {
  struct Case {
    std::string text;
    std::optional<int64_t> i;
    std::optional<uint64_t> u;
    std::optional<double> d;
  };
  // The integer rows step across the limits: 9223372036854775808 is one more than INT64_MAX but
  // still fits uint64_t, and 18446744073709551616 is one more than UINT64_MAX. For doubles,
  // overflow (1e400) gives nullopt while underflow (1e-400) gives 0. Even "-0" is refused as
  // unsigned.
  const Case cases[] = {
      {"42", 42, 42u, 42.0},
      {"-0", 0, std::nullopt, -0.0},
      {"-1", -1, std::nullopt, -1.0},
      {"9223372036854775807", INT64_MAX, 9223372036854775807u, 9223372036854775807.0},
      {"9223372036854775808", std::nullopt, 9223372036854775808u, 9223372036854775808.0},
      {"-9223372036854775808", INT64_MIN, std::nullopt, -9223372036854775808.0},
      {"18446744073709551616", std::nullopt, std::nullopt, 18446744073709551616.0},
      {"1.0", std::nullopt, std::nullopt, 1.0},
      {"1.5", std::nullopt, std::nullopt, 1.5},
      {"1e2", std::nullopt, std::nullopt, 100.0},
      {"1e400", std::nullopt, std::nullopt, std::nullopt},
      {"1e-400", std::nullopt, std::nullopt, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Value v = *parse(c.text);
    EXPECT_EQ(v.asInt64(), c.i);
    EXPECT_EQ(v.asUint64(), c.u);
    EXPECT_EQ(v.asDouble(), c.d);
  }
  // Conversions do not coerce between kinds: a string of digits is not a number, nor is a bool.
  EXPECT_EQ(parse("\"1\"")->asInt64(), std::nullopt);
  EXPECT_EQ(parse("true")->asDouble(), std::nullopt);
}

TEST(Value, KeepsMemberOrderAndSourceText) {
  std::string doc = R"({ "b" : 1.50 , "a" : [ true , null ], "B": "x" })";
  Value v = *parse(doc);
  const Object& o = *v.asObject();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].name, "b");
  EXPECT_EQ(o[1].name, "a");
  // The raw text of a value runs from its first to its last character, so spaces inside the array
  // stay and those around it do not.
  EXPECT_EQ(o[0].value.raw(), "1.50");
  EXPECT_EQ(o[1].value.raw(), "[ true , null ]");
  EXPECT_EQ(v.raw(), doc);
  EXPECT_EQ(*v.find("B")->asString(), "x");  // exact beats folded
  EXPECT_EQ(v.find("b")->numberText(), "1.50");
  // No member is spelled "A", so the lookup falls back to ignoring case and finds "a".
  EXPECT_EQ(v.find("A")->kind(), Kind::Array);
  EXPECT_EQ(v.find("c"), nullptr);
}

// Records shaped like the service's, declared the way every component declares them.
struct Pair {
  std::string Name;
  std::string Value;
};
// The parameter has no name and is not read; its type alone selects the overload, so a null
// pointer will do.
constexpr auto jsonMembers(const Pair*) {
  return members(field("name", &Pair::Name), field("value", &Pair::Value));
}

// One field for each kind of binding the tests need: integers of several widths and signs,
// optionals, a list of records, a map and raw text.
struct Record {
  int64_t ID = 0;
  int32_t Small = 0;
  uint16_t Port = 0;
  bool Flag = false;
  double Ratio = 0;
  std::string Name;
  base::Time At;
  std::optional<std::string> Body;
  std::optional<std::vector<Pair>> Headers;
  std::vector<int> Numbers;
  std::map<std::string, std::string> Rewrite;
  Raw Extra;
};
// The fields are written in this order. Only "id" and "headers" lack omitEmpty, so these two
// appear even in an empty record.
constexpr auto jsonMembers(const Record*) {
  return members(field("id", &Record::ID), field("small", &Record::Small, omitEmpty),
                 field("port", &Record::Port, omitEmpty), field("flag", &Record::Flag, omitEmpty),
                 field("ratio", &Record::Ratio, omitEmpty), field("name", &Record::Name, omitEmpty),
                 field("at", &Record::At, omitEmpty), field("body", &Record::Body, omitEmpty),
                 field("headers", &Record::Headers), field("numbers", &Record::Numbers, omitEmpty),
                 field("rewrite", &Record::Rewrite, omitEmpty),
                 field("extra", &Record::Extra, omitEmpty));
}

// A record that extends another: the base's members come first, in both directions.
struct Extended : Pair {
  int64_t Count = 0;
};
// Nests the list of Pair ahead of its own field, using a null pointer cast to pick Pair's
// overload. Encoding thus gives name, value, count.
constexpr auto jsonMembers(const Extended*) {
  return members(jsonMembers(static_cast<const Pair*>(nullptr)), field("count", &Extended::Count));
}

TEST(Decode, ExtendedRecordsBindTheBaseMembersToo) {
  Extended e;
  ASSERT_FALSE(decode(R"({"COUNT":3,"name":"a","value":"b"})", e));
  EXPECT_EQ(e.Name, "a");
  EXPECT_EQ(e.Value, "b");
  EXPECT_EQ(e.Count, 3);
  EXPECT_EQ(encode(e), R"({"name":"a","value":"b","count":3})");
  // Strict mode still knows the base's members: "name" passes and the error comes from "other".
  EXPECT_TRUE(decode(R"({"name":"a","other":1})", e, {.strict = true}));
}

// Gathers the lenient rules in one document: names match without regard to case, an exact spelling
// beats a folded one, and unknown members are skipped along with all they contain.
TEST(Decode, BindsMembersByTheReadingRules) {
  Record r;
  base::Status err = decode(R"({
      "ID": 7, "SMALL": -5, "Port": 8080, "flag": true, "ratio": 0.25,
      "Name": "folded", "name": "exact",
      "at": "2026-09-01T10:00:00.5+03:00",
      "body": "",
      "headers": [{"NAME": "a", "Value": "1"}, {"name": "b"}],
      "numbers": [1, null, 3],
      "rewrite": {"Host": "x", "A": "y"},
      "extra": { "id" : 1.0 },
      "unknown": {"deep": [1, 2]}
  })",
                            r);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(r.ID, 7);
  EXPECT_EQ(r.Small, -5);
  EXPECT_EQ(r.Port, 8080);
  EXPECT_TRUE(r.Flag);
  EXPECT_EQ(r.Ratio, 0.25);
  EXPECT_EQ(r.Name, "exact");
  // The fraction and the zone offset survive, rather than being normalised to UTC.
  EXPECT_EQ(base::formatRFC3339(r.At), "2026-09-01T10:00:00.5+03:00");
  // An empty string is a value, so the optional is set; only null or absence leaves it without
  // one.
  EXPECT_EQ(r.Body, std::optional<std::string>(""));
  ASSERT_TRUE(r.Headers);
  ASSERT_EQ(r.Headers->size(), 2u);
  EXPECT_EQ((*r.Headers)[0].Name, "a");
  EXPECT_EQ((*r.Headers)[0].Value, "1");
  EXPECT_EQ((*r.Headers)[1].Value, "");
  // The null keeps its place in the list as a default element, so later elements do not shift.
  EXPECT_EQ(r.Numbers, (std::vector<int>{1, 0, 3}));
  EXPECT_EQ(r.Rewrite, (std::map<std::string, std::string>{{"A", "y"}, {"Host", "x"}}));
  EXPECT_EQ(r.Extra.text, R"({ "id" : 1.0 })");

  // The exact name wins whichever order the members come in.
  ASSERT_FALSE(decode(R"({"name": "exact", "NAME": "folded"})", r));
  EXPECT_EQ(r.Name, "exact");
}

// Null leaves plain fields as they were but resets optionals, which have a state for "no value".
// Every field is filled beforehand so that the two outcomes can be told apart.
TEST(Decode, NullAndAbsentLeaveFieldsAlone) {
  Record r;
  r.ID = 9;
  r.Name = "kept";
  r.Body = "set";
  r.Headers = std::vector<Pair>{};
  ASSERT_FALSE(decode(R"({"id": null, "name": null, "body": null, "headers": null,
                          "extra": null})",
                      r));
  EXPECT_EQ(r.ID, 9);
  EXPECT_EQ(r.Name, "kept");
  EXPECT_EQ(r.Body, std::nullopt);
  EXPECT_EQ(r.Headers, std::nullopt);
  EXPECT_EQ(r.Extra.text, "null");  // present with null: the raw text says so

  Record fresh;
  ASSERT_FALSE(decode("{}", fresh));
  EXPECT_TRUE(fresh.Extra.empty());  // absent
  EXPECT_TRUE(fresh.At.isZero());
}

// A message carries the full path to the failing value: an index in brackets for lists and a dot
// before a member or map key, as in headers[1].value.
TEST(Decode, FailuresNameTheMember) {
  struct Case {
    std::string doc;
    std::string message;
  };
  // 2147483648 and 65536 are each one past the largest value of their field's type. The last two
  // rows have no member to name: one fails at the root, the other is a syntax error found at the
  // closing brace, offset 9.
  const Case cases[] = {
      {R"({"id": "7"})", R"(json: member "id": expected number, got string)"},
      {R"({"id": 1.5})", R"(json: member "id": number 1.5 is not an integer in range)"},
      {R"({"id": 1e2})", R"(json: member "id": number 1e2 is not an integer in range)"},
      {R"({"small": 2147483648})", R"(member "small": number 2147483648 is not an integer)"},
      {R"({"port": -1})", R"(member "port": number -1 is not a non-negative integer)"},
      {R"({"port": 65536})", R"(member "port": number 65536 is not a non-negative integer)"},
      {R"({"flag": 1})", R"(json: member "flag": expected bool, got number)"},
      {R"({"ratio": 1e999})", R"(json: member "ratio": number 1e999 out of range)"},
      {R"({"at": "yesterday"})", R"(json: member "at": invalid RFC 3339 time "yesterday")"},
      {R"({"headers": {}})", R"(json: member "headers": expected array, got object)"},
      {R"({"headers": [{"name": "a"}, {"value": 2}]})",
       R"(json: member "headers[1].value": expected string, got number)"},
      {R"({"numbers": [1, "2"]})", R"(json: member "numbers[1]": expected number)"},
      {R"({"rewrite": {"Host": 1}})", R"(json: member "rewrite.Host": expected string)"},
      {R"([1])", "json: expected object, got array"},
      {R"({"id": 1,})", "json: unexpected character '}' at offset 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    // A new record for each case, so that nothing bound before a failure carries over to the next.
    Record r;
    base::Status err = decode(c.doc, r);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr(c.message));
  }
}

TEST(Decode, BoundValuesOutliveTheirText) {
  // Declared outside the block so that it is still in use after the text it was decoded from is
  // destroyed.
  Value params;
  {
    std::string text = R"({"a": [1.0, "x"]})";
    ASSERT_FALSE(decode(text, params));
  }
  // A bound Value has no raw text. Decoding it to Raw therefore writes the tree anew: the spaces
  // are gone, but 1.0 keeps its spelling because the number's text is part of the tree.
  EXPECT_TRUE(params.raw().empty());
  Raw raw;
  ASSERT_FALSE(decodeValue(params, raw));
  EXPECT_EQ(raw.text, R"({"a":[1.0,"x"]})");
}

TEST(Decode, StrictModeRefusesUnknownMembersOnly) {
  DecodeOptions strict{.strict = true};
  Record r;
  // Differences in case are not unknown members, even in strict mode.
  EXPECT_FALSE(decode(R"({"ID": 1, "headers": [{"Name": "a"}]})", r, strict));

  base::Status err = decode(R"({"id": 1, "other": 2})", r, strict);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), R"(json: member "other": unknown member)");

  // Strictness reaches into nested records, and the error gives the path to the stray member.
  err = decode(R"({"headers": [{"name": "a", "val": "b"}]})", r, strict);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), R"(json: member "headers[0].val": unknown member)");

  EXPECT_FALSE(decode(R"({"other": 2})", r));  // ignored when not strict
}

TEST(Write, EscapesStrings) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1F", 3), R"("\u0000\u0001\u001f")"},
      {"\x7F/", "\"\x7F/\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"a\xE2\x82", R"("a\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode(c.in), c.out) << c.out;
  }
}

TEST(Write, NumbersUseTheShortestExactText) {
  struct Case {
    double in;
    std::string out;
  };
  // The exponent form starts at 1e21 upwards and below 1e-6: 1e20 is written out in full and 1e-7
  // is not. JSON has no spelling for NaN or infinity, so both become null.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {1.5e300, "1.5e+300"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {123456789.25, "123456789.25"},
      {NAN, "null"},
      {INFINITY, "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(c.in), c.out) << c.in;
  EXPECT_EQ(encode(INT64_MIN), "-9223372036854775808");
  // UINT64_MAX has no exact double, so these digits come out right only if integers are not
  // converted to one on the way.
  EXPECT_EQ(encode(UINT64_MAX), "18446744073709551615");
}

TEST(Write, OmitsEmptyFieldsAndWritesAbsentListsAsNull) {
  Record empty;
  EXPECT_EQ(encode(empty), R"({"id":0,"headers":null})");

  Record full;
  full.ID = 1;
  full.Small = -1;
  full.Port = 80;
  full.Flag = true;
  full.Ratio = 0.5;
  full.Name = "n";
  full.At = *base::parseRFC3339("2026-09-01T10:00:00+03:00");
  // An optional that holds an empty string is not empty for omitEmpty, so "body" is written as "".
  full.Body = "";
  full.Headers = std::vector<Pair>{};
  full.Numbers = {1};
  // Keys come out in the map's byte order: "B" (0x42), "a", "b", then the key starting with 0xC3.
  full.Rewrite = {{"b", "2"}, {"B", "3"}, {"a", "1"}, {"\xC3\xA9", "4"}};
  // Copied into the output as it stands, so its inner spaces appear in otherwise compact text.
  full.Extra.text = R"({ "kept" : 1.0 })";
  EXPECT_EQ(encode(full),
            R"({"id":1,"small":-1,"port":80,"flag":true,"ratio":0.5,"name":"n",)"
            R"("at":"2026-09-01T10:00:00+03:00","body":"","headers":[],"numbers":[1],)"
            R"("rewrite":{"B":"3","a":"1","b":"2",")"
            "\xC3\xA9"
            R"(":"4"},"extra":{ "kept" : 1.0 }})");
}

TEST(Write, IndentsWithPrefixAndIndent) {
  Record r;
  r.ID = 1;
  r.Headers = std::vector<Pair>{{"a", "<"}};
  r.Rewrite = {};
  // The empty map is left out by omitEmpty, and no trailing comma or blank line remains where it
  // would have been.
  EXPECT_EQ(encode(r, {.indent = "  "}), R"({
  "id": 1,
  "headers": [
    {
      "name": "a",
      "value": "\u003c"
    }
  ]
})");
  std::string out;
  // The prefix follows each line break, so the opening brace on the first line has none.
  Writer w(out, {.prefix = "> ", .indent = "\t"});
  w.object([&] {
    // Empty containers stay on one line. A direct call to member also writes them, as omitEmpty
    // belongs to a record's field list.
    w.member("list", std::vector<int>{});
    w.member("map", std::map<std::string, int>{});
    w.member("n", std::vector<int>{1, 2});
  });
  EXPECT_EQ(out,
            "{\n> \t\"list\": [],\n> \t\"map\": {},\n> \t\"n\": [\n> \t\t1,\n> \t\t2\n> \t]\n> }");
}

TEST(Write, RawValuesPassThroughByteForByte) {
  // A JSON-RPC id and result echoed exactly as the peer wrote them.
  struct Message {
    Raw id;
    Raw result;
  };
  std::string in = R"({"id": 1.0, "result": {"b" : [ 1e5 ,"\u00e9"] }})";
  Value v = *parse(in);
  Message m;
  // Message has no member list, so each part is looked up and bound on its own.
  ASSERT_FALSE(decodeValue(*v.find("id"), m.id));
  ASSERT_FALSE(decodeValue(*v.find("result"), m.result));
  std::string out;
  Writer w(out);
  w.object([&] {
    w.member("id", m.id);
    w.member("result", m.result);
    // A Raw with no text is written as null, which keeps the output valid JSON.
    w.member("absent", Raw{});
  });
  EXPECT_EQ(out, R"({"id":1.0,"result":{"b" : [ 1e5 ,"\u00e9"] },"absent":null})");
}

TEST(Write, ValuesRoundTripWithNumberTextKept) {
  // Already in the writer's own form, compact and with < escaped, which is why the output can
  // equal the input.
  std::string doc = R"({"a":1.0,"b":[1e5,-0,"x\u003c"],"c":{},"d":null,"e":false})";
  EXPECT_EQ(encode(*parse(doc)), doc);
  // Strings are re-escaped by the writing rules; the decoded text is what matters.
  EXPECT_EQ(encode(*parse(R"(["\/\u0041<"])")), R"(["/A\u003c"])");
}

// Only the space between tokens changes. Unlike encoding a parsed Value, this leaves escapes
// alone: <\/ stays as written.
TEST(Reindent, KeepsTextAndLaysOutTwoSpaces) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {R"( {"a":1.0,"b":[1e5,{},[]],"c":"\u00e9<\/","d":{"e":null}} )",
       "{\n  \"a\": 1.0,\n  \"b\": [\n    1e5,\n    {},\n    []\n  ],\n"
       "  \"c\": \"\\u00e9<\\/\",\n  \"d\": {\n    \"e\": null\n  }\n}"},
      {"  [ ]\n", "[]"},
      {"{ }", "{}"},
      {"\"x\"", "\"x\""},
      {"-0.000", "-0.000"},
      {"[1E+2,true]", "[\n  1E+2,\n  true\n]"},
      {R"({"\u0041":"\""})", "{\n  \"\\u0041\": \"\\\"\"\n}"},  // names keep their text too
  };
  for (const Case& c : cases) {
    base::Result<std::string> out = reindent(c.in);
    ASSERT_TRUE(out) << c.in;
    EXPECT_EQ(*out, c.out);
  }
  // Text that does not parse yields an error instead of a partly laid-out document.
  for (const char* bad : {"{\"a\":}", "", "[1,]", "{} {}"}) EXPECT_FALSE(reindent(bad)) << bad;
}

}  // namespace
}  // namespace quillmar::json
