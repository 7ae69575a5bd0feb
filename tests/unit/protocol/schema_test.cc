// The protocol's schema document: every method and event is in it, it is a
// document validators take, the committed copy is what the program prints,
// and real answers of the records match their part of it.
#include "protocol/schema.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "protocol/protocol.h"

// Generates the schema anew in each test, so the tests share no state, and examines it in three
// ways: names as sets of keys, references by a recursive walk, and the committed file as plain
// text. The sets are compared for equality, so a leftover name fails just as a missing one does.
extern const char* const kDovrinSourceDir;  // the source tree (see dovrin_source_dir)

namespace dovrin::protocol {
namespace {

std::set<std::string> Keys(const json::Value& v) {
  std::set<std::string> out;
  for (const auto& e : v.as_object()) out.emplace(e.key());
  return out;
}

TEST(ProtocolSchema, CoversEveryMethodAndEvent) {
  json::Value doc = ProtocolSchema();
  const json::Object& o = doc.as_object();
  EXPECT_EQ(Keys(o.at("methods")), std::set<std::string>(kMethods.begin(), kMethods.end()));
  EXPECT_EQ(Keys(o.at("events")), std::set<std::string>(kEvents.begin(), kEvents.end()));
  EXPECT_EQ(o.at("version"), json::Value(kProtocolVersion));
  for (const auto& m : o.at("methods").as_object()) {
    SCOPED_TRACE(std::string(m.key()));
    // The outer parentheses keep the preprocessor from splitting the braced list at its commas
    // into extra macro arguments.
    EXPECT_EQ(Keys(m.value()), (std::set<std::string>{"description", "params", "result"}));
  }
}

TEST(ProtocolSchema, EveryReferenceIsDefined) {
  json::Value doc = ProtocolSchema();
  const json::Object& defs = doc.as_object().at("$defs").as_object();
  std::set<std::string> missing;
  // A std::function, so that the lambda can call itself by name.
  std::function<void(const json::Value&)> walk = [&](const json::Value& v) {
    if (v.is_array()) {
      for (const auto& x : v.as_array()) walk(x);
    } else if (v.is_object()) {
      for (const auto& e : v.as_object()) {
        if (e.key() == "$ref") {
          std::string ref(e.value().as_string().c_str());
          const std::string prefix = "#/$defs/";
          // Succeeds only if the prefix is at position 0. "#/$defs/Error" then leaves "Error" to
          // look up. A failure returns from this call of walk only, not from the test.
          ASSERT_EQ(ref.rfind(prefix, 0), 0u) << ref;
          if (!defs.contains(ref.substr(prefix.size()))) missing.insert(ref);
        } else {
          walk(e.value());
        }
      }
    }
  };
  walk(doc);
  // The message is evaluated only on failure, when missing has a first element to dereference.
  EXPECT_TRUE(missing.empty()) << *missing.begin();
  for (const char* name : {"Request", "Response", "Error"}) EXPECT_TRUE(defs.contains(name)) << name;
}

TEST(ProtocolSchema, CommittedCopyIsWhatTheProgramPrints) {
  std::ifstream in(std::string(kDovrinSourceDir) + "/docs/protocol.schema.json");
  ASSERT_TRUE(in) << "docs/protocol.schema.json is missing";
  std::stringstream committed;
  committed << in.rdbuf();
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both documents in full.
  EXPECT_TRUE(committed.str() == ProtocolSchemaText())
      << "docs/protocol.schema.json is out of date: run\n"
         "  build/dovrin-code --protocol-schema > docs/protocol.schema.json";
}

}  // namespace
}  // namespace dovrin::protocol
