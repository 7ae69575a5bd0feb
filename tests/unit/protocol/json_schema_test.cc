// Schemas made from field tables: what each member type becomes, which
// members are required or may be null in each direction, and how records are
// named and referred to.
#include "protocol/json_schema.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dovrin::json {
namespace {

// Asks a SchemaSet for the schemas of small record types and compares the resulting JSON text. Of
// returns only a reference for a record and puts the body into Defs under the record's name, so
// the tests call Of first and look into Defs afterwards. The tuples returned by JsonFields supply
// the member keys, their order and options such as kOmitEmpty. Hand-written expectations with
// several keys go through Norm, so that key order cannot make equal schemas differ. The final test
// uses no schema and checks the writer's indentation.
struct Inner {
  std::string Name;
  static constexpr auto JsonFields() { return std::make_tuple(F("name", &Inner::Name)); }
};

// The members cover the different kinds of type a schema can describe. Maybe and Skipped share one
// type and differ only in kOmitEmpty, which isolates what that flag does to null and to the
// required list.
struct Outer {
  std::string Text;
  int64_t Count = 0;
  uint64_t Size = 0;
  double Ratio = 0;
  bool Flag = false;
  Time At;
  std::optional<std::string> Maybe;
  std::optional<std::string> Skipped;
  std::vector<Inner> Items;
  std::map<std::string, int64_t> Counts;
  Object Config;
  Value Anything;
  std::optional<Inner> Child;
  // The order here shows up in the tests: the written schema's required list follows it, with the
  // kOmitEmpty members dropped.
  static constexpr auto JsonFields() {
    return std::make_tuple(F("text", &Outer::Text), F("count", &Outer::Count, kOmitEmpty),
                           F("size", &Outer::Size), F("ratio", &Outer::Ratio),
                           F("flag", &Outer::Flag), F("at", &Outer::At), F("maybe", &Outer::Maybe),
                           F("skipped", &Outer::Skipped, kOmitEmpty), F("items", &Outer::Items),
                           F("counts", &Outer::Counts, kOmitEmpty),
                           F("config", &Outer::Config, kOmitEmpty), F("anything", &Outer::Anything),
                           F("child", &Outer::Child, kOmitEmpty));
  }
};

// A record that refers to itself through a list.
struct Tree {
  // A vector of the still incomplete Tree is allowed as a member, because Tree is complete before
  // the vector is used.
  std::vector<Tree> Children;
  static constexpr auto JsonFields() { return std::make_tuple(F("children", &Tree::Children)); }
};

// The text of a schema written by hand, keys in the writer's order.
std::string Norm(std::string_view text) {
  // Text that does not parse fails the test here and yields an empty string, so the missing result
  // is never dereferenced.
  auto v = Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? Encode(*v) : std::string();
}

// Takes for granted that the definition, its properties and the key exist, so Of must have run for
// the record before this is called.
std::string Prop(const SchemaSet& set, const std::string& def, const std::string& key) {
  return Encode(set.Defs().at(def).as_object().at("properties").as_object().at(key));
}

TEST(JsonSchema, MembersInEachDirection) {
  SchemaSet set;
  // The order of these two calls decides the names. The written form comes first and holds Outer,
  // so the differing read form becomes OuterInput. A read form asked for alone keeps the plain
  // name, as the Documented record does further down.
  EXPECT_EQ(Encode(set.Of<Outer>(SchemaDirection::kWritten)), R"({"$ref":"#/$defs/Outer"})");
  EXPECT_EQ(Encode(set.Of<Outer>(SchemaDirection::kRead)), R"({"$ref":"#/$defs/OuterInput"})");
  struct Case {
    const char* key;
    const char* written;
    const char* read;
  };
  // Reading adds null to each type except for two members. The empty schema of anything already
  // accepts null, and child is a bare $ref with no type to widen, so null becomes a second anyOf
  // branch. The minimum of size can stay beside null because it constrains numbers only.
  const Case cases[] = {
      {"text", R"({"type":"string"})", R"({"type":["string","null"]})"},
      {"count", R"({"type":"integer"})", R"({"type":["integer","null"]})"},
      {"size", R"({"type":"integer","minimum":0})", R"({"type":["integer","null"],"minimum":0})"},
      {"ratio", R"({"type":"number"})", R"({"type":["number","null"]})"},
      {"flag", R"({"type":"boolean"})", R"({"type":["boolean","null"]})"},
      {"at", R"({"type":"string","format":"date-time"})",
       R"({"type":["string","null"],"format":"date-time"})"},
      // An optional that is written is null when absent; one left out when
      // absent is never null.
      {"maybe", R"({"type":["string","null"]})", R"({"type":["string","null"]})"},
      {"skipped", R"({"type":"string"})", R"({"type":["string","null"]})"},
      {"items", R"({"type":"array","items":{"$ref":"#/$defs/Inner"}})",
       R"({"type":["array","null"],"items":{"$ref":"#/$defs/InnerInput"}})"},
      {"counts", R"({"type":"object","additionalProperties":{"type":"integer"}})",
       R"({"type":["object","null"],"additionalProperties":{"type":"integer"}})"},
      {"config", R"({"type":"object"})", R"({"type":["object","null"]})"},
      {"anything", "{}", "{}"},
      {"child", R"({"$ref":"#/$defs/Inner"})",
       R"({"anyOf":[{"$ref":"#/$defs/InnerInput"},{"type":"null"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Prop(set, "Outer", c.key), Norm(c.written));
    EXPECT_EQ(Prop(set, "OuterInput", c.key), Norm(c.read));
  }
  // Written, every member not left out when empty is always there; read,
  // none is needed.
  EXPECT_EQ(Encode(set.Defs().at("Outer").as_object().at("required")),
            R"(["text","size","ratio","flag","at","maybe","items","anything"])");
  // The key is absent altogether rather than present with an empty list.
  EXPECT_FALSE(set.Defs().at("OuterInput").as_object().contains("required"));
}

TEST(JsonSchema, RecordsAreDefinedOnceAndMayReferToThemselves) {
  SchemaSet set;
  // A list gets no name of its own: its array schema is returned in place, and only the element
  // record goes to Defs.
  EXPECT_EQ(Encode(set.Of<std::vector<Tree>>(SchemaDirection::kWritten)),
            Norm(R"({"type":"array","items":{"$ref":"#/$defs/Tree"}})"));
  EXPECT_EQ(Encode(set.Of<Tree>(SchemaDirection::kWritten)), R"({"$ref":"#/$defs/Tree"})");
  // One definition after two requests shows that the second reused the first, and that Tree's
  // mention of itself became a reference instead of a further expansion.
  ASSERT_EQ(set.Defs().size(), 1u);
  EXPECT_EQ(Prop(set, "Tree", "children"),
            Norm(R"({"type":"array","items":{"$ref":"#/$defs/Tree"}})"));
}

TEST(JsonSchema, AliasesAndDescriptions) {
  SchemaSet set;
  // The alias and the texts are given before Of, the call that puts the definition into Defs.
  // Description keys use the alias, so the member is Item.name and not Inner.name.
  set.Alias<Inner>("Item");
  set.SetDescriptions({{"Item", "one item"}, {"Item.name", "what it is called"}});
  EXPECT_EQ(Encode(set.Of<Inner>(SchemaDirection::kWritten)), R"({"$ref":"#/$defs/Item"})");
  const Object& def = set.Defs().at("Item").as_object();
  EXPECT_EQ(Encode(def.at("description")), R"("one item")");
  EXPECT_EQ(Prop(set, "Item", "name"),
            Norm(R"({"type":"string","description":"what it is called"})"));
}

// A record's own texts: kJsonDoc and its fields' Doc; SetDescriptions wins.
struct Documented {
  static constexpr std::string_view kJsonDoc = "a documented record";
  std::string Name;
  int64_t Size = 0;
  static constexpr auto JsonFields() {
    // Doc is chained onto the field and its result still serves as a table entry. The size field
    // has none, so its schema must come out without a description.
    return std::make_tuple(F("name", &Documented::Name).Doc("what it is called"),
                           F("size", &Documented::Size, kOmitEmpty));
  }
};

TEST(JsonSchema, RecordsCarryTheirOwnDescriptions) {
  SchemaSet set;
  (void)set.Of<Documented>(SchemaDirection::kWritten);
  EXPECT_EQ(Encode(set.Defs().at("Documented").as_object().at("description")),
            R"("a documented record")");
  EXPECT_EQ(Prop(set, "Documented", "name"),
            Norm(R"({"type":"string","description":"what it is called"})"));
  EXPECT_EQ(Prop(set, "Documented", "size"), Norm(R"({"type":"integer"})"));
  // The documented field still encodes as before.
  EXPECT_EQ(Encode(Documented{.Name = "n", .Size = 0}), R"({"name":"n"})");

  SchemaSet overridden;
  // Only the member's text is replaced. The record's description must still come from kJsonDoc,
  // which shows that overriding works key by key.
  overridden.SetDescriptions({{"Documented.name", "another text"}});
  (void)overridden.Of<Documented>(SchemaDirection::kRead);
  EXPECT_EQ(Encode(overridden.Defs().at("Documented").as_object().at("description")),
            R"("a documented record")");
  EXPECT_EQ(Encode(overridden.Defs()
                       .at("Documented")
                       .as_object()
                       .at("properties")
                       .as_object()
                       .at("name")
                       .as_object()
                       .at("description")),
            R"("another text")");
}

TEST(JsonSchema, IndentedWriting) {
  std::string out;
  Writer w(out);
  w.SetIndent(2);
  // The input has b before a, and the output has a first. Empty containers stay closed on one
  // line, while filled ones put each entry on its own line, two spaces deeper per level.
  w.Generic(*Parse(R"({"b":[1,{}],"a":{"c":[]}})"));
  EXPECT_EQ(out, "{\n  \"a\": {\n    \"c\": []\n  },\n  \"b\": [\n    1,\n    {}\n  ]\n}");
}

}  // namespace
}  // namespace dovrin::json
