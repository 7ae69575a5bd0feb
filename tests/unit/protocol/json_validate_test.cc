// Checking values against schemas: every keyword the checker knows, the path
// and words of its errors, and agreement with the schemas our generator makes.
#include "protocol/json_validate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/json_schema.h"

namespace dovrin::json {
namespace {

// Validates JSON values against schema documents and compares complete error messages, so the
// wording and the path to the failing spot are both fixed by these tests. Validate receives the
// document, the place of the schema inside it, the value and the name that starts the path; its
// status holds a value on success and an error otherwise. J parses the texts for both sides and
// fails the test on bad JSON, going on with a default Value. A table drives the keyword checks,
// and two separate tests cover finding a schema and agreement with SchemaSet, Encode and Decode.
Value J(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

struct Case {
  const char* schema;
  const char* value;
  const char* want;  // "" when the value is valid, else the whole error message
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it, a
// failing case would be shown as the raw bytes of three pointers.
void PrintTo(const Case& c, std::ostream* os) { *os << c.schema << " | " << c.value; }

// The table's tests are registered under Keywords/ValidateTest, so the plain tests below can use
// the suite name ValidateTest without clashing with this fixture.
class ValidateTest : public ::testing::TestWithParam<Case> {};

TEST_P(ValidateTest, ChecksValueAgainstSchema) {
  const Case& c = GetParam();
  Value doc = J(c.schema);
  // The empty pointer selects the whole document as the schema, and params is the word the
  // expected paths begin with.
  Status st = Validate(doc, "", J(c.value), "params");
  if (std::string(c.want).empty()) {
    // The streamed message is evaluated only if the expectation fails, so error() is not touched
    // on a status that succeeded.
    EXPECT_TRUE(st.has_value()) << st.error().message();
  } else {
    // Has to stop the test here, since the next line reads the error.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
  }
}

// Some rows turn on a detail. 3.0 passes as an integer, and so does 18446744073709551615, which
// exceeds the signed 64-bit range. Lengths count characters, not bytes: "é" takes two bytes in
// UTF-8 but has length 1, so minLength 2 refuses it. With oneOf, 7 is both integer and number,
// hence the 2 matches. For a nullable record, {"n":"x"} is an object, so the error comes from
// inside the record at params.r.n, whereas "x" fits neither branch by type and the message joins
// both types. An unknown format is ignored, but an unknown keyword is an error.
INSTANTIATE_TEST_SUITE_P(
    Keywords, ValidateTest,
    ::testing::Values(
        // type, one or several; integers are numbers without a fraction
        Case{R"({"type":"integer"})", "3", ""}, Case{R"({"type":"integer"})", "3.0", ""},
        Case{R"({"type":"integer"})", "18446744073709551615", ""},
        Case{R"({"type":"integer"})", "3.5", "params: expected integer, got number"},
        Case{R"({"type":"integer"})", R"("3")", "params: expected integer, got string"},
        Case{R"({"type":"number"})", "-0.25", ""},
        Case{R"({"type":["string","null"]})", "null", ""},
        Case{R"({"type":["string","null"]})", "true",
             "params: expected string or null, got boolean"},
        Case{R"({"type":"object"})", "[]", "params: expected object, got array"},
        Case{R"({"type":"array"})", "{}", "params: expected array, got object"},
        Case{"{}", R"({"anything":[1,"x",null]})", ""}, Case{"true", "5", ""},
        Case{"false", "5", "params: no value is allowed here"},
        // members: nested paths, required, additional
        Case{R"({"type":"object","properties":{"limit":{"type":["integer","null"]}}})",
             R"({"limit":"many"})", "params.limit: expected integer or null, got string"},
        Case{R"({"type":"object","properties":{"limit":{"type":"integer"}}})",
             R"({"other":"x","Limit":"y"})", ""},
        Case{R"({"type":"object","properties":{"a":{"type":"object","properties":)"
             R"({"odd key":{"type":"string"}}}}})",
             R"({"a":{"odd key":1}})", R"(params.a["odd key"]: expected string, got number)"},
        Case{R"({"type":"object","required":["chain_id"]})", "{}",
             "params.chain_id: required member is missing"},
        Case{R"({"type":"object","properties":{"a":{}},"additionalProperties":false})",
             R"({"a":1,"b":2})",
             "params.b: unknown member (none but the listed ones are allowed)"},
        Case{R"({"type":"object","additionalProperties":{"type":"integer"}})",
             R"({"x":1,"y":"2"})", "params.y: expected integer, got string"},
        // items
        Case{R"({"type":"array","items":{"type":"object","properties":{"path":{"type":"string"}}}})",
             R"([{"path":"a"},{"path":2}])", "params[1].path: expected string, got number"},
        Case{R"({"type":"array","minItems":1})", "[]", "params: must have at least 1 item(s), has 0"},
        Case{R"({"type":"array","maxItems":1})", "[1,2]", "params: must have at most 1 item(s), has 2"},
        // numbers and strings
        Case{R"({"type":"integer","minimum":0})", "-5", "params: must be at least 0, got -5"},
        Case{R"({"type":"integer","minimum":0})", "0", ""},
        Case{R"({"maximum":10})", "10.5", "params: must be at most 10, got 10.5"},
        Case{R"({"exclusiveMinimum":0})", "0", "params: must be more than 0, got 0"},
        Case{R"({"exclusiveMaximum":1})", "0.5", ""},
        Case{R"({"minLength":2})", R"("é")", "params: must have at least 2 character(s), has 1"},
        Case{R"({"maxLength":2})", R"("éé")", ""},
        Case{R"({"type":"string","format":"date-time"})", R"("2026-12-15T03:21:31.5Z")", ""},
        Case{R"({"type":"string","format":"date-time"})", R"("yesterday")",
             R"(params: expected a date-time (RFC 3339), got "yesterday")"},
        Case{R"({"format":"hostname"})", R"("not checked")", ""},
        // enum and const: numbers compare by value
        Case{R"({"enum":["a","b"]})", R"("c")", R"(params: must be one of "a", "b", got "c")"},
        Case{R"({"enum":[1,{"k":[true]}]})", "1.0", ""},
        Case{R"({"enum":[1,{"k":[true]}]})", R"({"k":[true]})", ""},
        Case{R"({"const":2})", "3", "params: must be 2, got 3"},
        // combinations; a nullable record reports the record's own failure
        Case{R"({"$defs":{"R":{"type":"object","properties":{"n":{"type":"integer"}}}},)"
             R"("type":"object","properties":{"r":{"anyOf":[{"$ref":"#/$defs/R"},{"type":"null"}]}}})",
             R"({"r":{"n":"x"}})", "params.r.n: expected integer, got string"},
        Case{R"({"$defs":{"R":{"type":"object"}},"anyOf":[{"$ref":"#/$defs/R"},{"type":"null"}]})",
             R"("x")", "params: expected object or null, got string"},
        Case{R"({"anyOf":[{"type":"string"},{"type":"integer"}]})", "7", ""},
        Case{R"({"allOf":[{"type":"integer"},{"minimum":1}]})", "0",
             "params: must be at least 1, got 0"},
        Case{R"({"oneOf":[{"type":"integer"},{"type":"number"}]})", "7",
             "params: matches 2 alternatives where one is allowed"},
        Case{R"({"oneOf":[{"type":"integer"},{"type":"string"}]})", "7", ""},
        Case{R"({"not":{"type":"null"}})", "null", "params: null is not allowed here"},
        // $ref next to other keywords applies both
        Case{R"({"$defs":{"I":{"type":"integer"}},"$ref":"#/$defs/I","minimum":3})", "2",
             "params: must be at least 3, got 2"},
        // a schema the checker cannot check fully is refused, whatever the value
        Case{R"({"type":"string","pattern":"^a"})", R"("a")",
             R"(schema: unsupported keyword "pattern")"},
        Case{R"({"$ref":"#/$defs/Missing"})", "1", R"(schema: $ref "#/$defs/Missing" points to nothing)"},
        Case{R"({"$ref":"other.json#/x"})", "1",
             R"(schema: only references within the document are supported, not "other.json#/x")"},
        Case{R"({"$defs":{"L":{"$ref":"#/$defs/L"}},"$ref":"#/$defs/L"})", "1",
             "schema: $ref nesting too deep (a loop?)"},
        Case{R"({"type":7})", "1", R"(schema: "type" must name types)"}));

TEST(ValidateTest, FindsTheSchemaByPointerOrDefinitionName) {
  // Holds a schema under a plain name, one whose name contains a slash, one nested below keys
  // outside $defs, and one inside an array, so that each form of lookup has a target.
  Value doc = J(R"({"$defs":{"Node":{"type":"object","required":["seq"]},"a/b":{"type":"string"}},)"
                R"("methods":{"chain.nodes":{"params":{"type":"object"}}},"list":[{"type":"null"}]})");
  // A bare name is looked up in $defs. With no fourth argument the path starts with "value", as
  // the next message shows.
  EXPECT_TRUE(Validate(doc, "Node", J(R"({"seq":1})")).has_value());
  EXPECT_EQ(Validate(doc, "Node", J("{}")).error().message(),
            "value.seq: required member is missing");
  EXPECT_EQ(Validate(doc, "#/$defs/Node", J("{}"), "data").error().message(),
            "data.seq: required member is missing");
  EXPECT_EQ(Validate(doc, "/methods/chain.nodes/params", J("[]"), "params").error().message(),
            "params: expected object, got array");
  // Without a leading slash or #, the slash belongs to the name, so this finds the definition a/b
  // and does not walk from a to b.
  EXPECT_EQ(Validate(doc, "a/b", J("1"), "v").error().message(), "v: expected string, got number");
  // An empty root name drops the prefix and its colon from the message.
  EXPECT_EQ(Validate(doc, "#/list/0", J("1"), "").error().message(), "expected null, got number");
  // The list has one element, so index 1 is past its end. The failure is reported against the
  // schema, not the value.
  EXPECT_EQ(Validate(doc, "#/list/1", J("1")).error().message(), R"(schema: nothing at "#/list/1")");
  EXPECT_EQ(Validate(doc, "Nope", J("1")).error().message(), R"(schema: nothing at "Nope")");

  // Comparing addresses shows that the result points into the document itself and is no copy.
  EXPECT_EQ(FindPointer(doc, ""), &doc);
  EXPECT_EQ(FindPointer(doc, "#"), &doc);
  // In a JSON Pointer a slash within a key is written ~1, so this reaches the key a/b.
  ASSERT_NE(FindPointer(doc, "/$defs/a~1b"), nullptr);
  // An array index with a leading zero is refused, although /list/1 would be past the end as well.
  EXPECT_EQ(FindPointer(doc, "/list/01"), nullptr);
  // A pointer must be empty or start with a slash or #; Validate's fallback to definition names
  // does not exist at this level.
  EXPECT_EQ(FindPointer(doc, "list"), nullptr);
}

// The generator and the checker agree: what the codec writes passes the
// written schema, and what the checker refuses the decoder refuses too.
struct Part {
  std::string Path;
  static constexpr auto JsonFields() { return std::make_tuple(F("path", &Part::Path)); }
};
// Limit and Main are left out when empty, while Note is written as null when absent, so one
// message exercises both ways of having no value.
struct Message {
  std::string Text;
  int64_t Limit = 0;
  uint64_t Size = 0;
  Time At;
  std::vector<Part> Parts;
  std::optional<Part> Main;
  std::optional<std::string> Note;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("text", &Message::Text), F("limit", &Message::Limit, kOmitEmpty),
                           F("size", &Message::Size), F("at", &Message::At),
                           F("parts", &Message::Parts), F("main", &Message::Main, kOmitEmpty),
                           F("note", &Message::Note));
  }
};

TEST(ValidateTest, AgreesWithGeneratedSchemasAndTheDecoder) {
  SchemaSet set;
  Value written = set.Of<Message>(SchemaDirection::kWritten);
  Value read = set.Of<Message>(SchemaDirection::kRead);
  Object defs;
  // The generated references read #/$defs/..., which resolves from the root of the document being
  // checked. The definitions are therefore gathered under $defs beside the two entry schemas, and
  // only after both Of calls have added theirs.
  for (const auto& [name, def] : set.Defs()) defs[name] = def;
  Value doc = Object{{"$defs", defs}, {"written", written}, {"read", read}};

  Message m;
  m.Text = "hi";
  m.Size = 3;
  m.Parts = {{"a"}, {"b"}};
  // Main is unset in the first round and stays set after the second, so false has to come first.
  // Limit is 0 in both and is left out, which the written schema must accept.
  for (bool with_main : {false, true}) {
    if (with_main) m.Main = Part{"m"};
    Value encoded = J(Encode(m));
    EXPECT_TRUE(Validate(doc, "/written", encoded).has_value()) << Encode(m);
    // What is written must also be readable, so the same text is held against the read schema.
    EXPECT_TRUE(Validate(doc, "/read", encoded).has_value()) << Encode(m);
  }
  // The members at, parts and note are missing too. The error names size, the first absent one in
  // the order of the field table.
  EXPECT_EQ(Validate(doc, "/written", J(R"({"text":"x"})"), "m").error().message(),
            "m.size: required member is missing");

  // Each text breaks one rule, such as -1 against the minimum of 0 for an unsigned member, or an
  // array where the record itself is expected.
  for (const char* bad : {R"({"limit":"x"})", R"({"size":-1})", R"({"parts":[{"path":1}]})",
                          R"({"at":"noon"})", R"({"main":[]})", R"([])"}) {
    // A new target for each text keeps a partly decoded one from affecting the next.
    Message out;
    EXPECT_FALSE(Validate(doc, "/read", J(bad)).has_value()) << bad;
    EXPECT_FALSE(Decode(J(bad), out).has_value()) << bad;
  }
  Message out;
  // Null stands for an absent member when reading, text and size may be missing, and the unlisted
  // extra is ignored. The checker and the decoder must both be this lenient.
  Value fine = J(R"({"limit":null,"main":null,"note":null,"parts":null,"extra":1})");
  EXPECT_TRUE(Validate(doc, "/read", fine).has_value());
  EXPECT_TRUE(Decode(fine, out).has_value());
}

}  // namespace
}  // namespace dovrin::json
