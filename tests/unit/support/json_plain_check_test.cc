// The cheap first check of JSON text: it may say "don't know" to anything, but
// what it accepts Boost's parser accepts as it stands (no repair, no number
// beyond a double's range), and ordinary text must pass it.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/json.h"
#include "support/json_text.h"

namespace dovrin::json {
namespace {

// What the full check would say of text without repairing it: Boost's parser
// with the reader's options, and no number beyond a double's range.
bool BoostAcceptsAsItStands(const std::string& text) {
  boost::json::parse_options o;
  o.max_depth = 10000;
  o.allow_invalid_utf8 = true;
  boost::json::error_code ec;
  boost::json::parse(text, ec, {}, o);
  if (ec) return false;
  bool marked = false;
  auto v = Parse(text, OutOfRange::kMark, &marked);
  return v && !marked;
}

// The root members listed while checking text are those the walk of the root
// object finds (the walk, not the list, reads the root of text put in a list).
void ExpectListedAsWalked(const std::string& text) {
  TextDoc::MemberList listed;
  ASSERT_TRUE(detail::PlainlyValid(text, &listed)) << text;
  const size_t root = text.find_first_not_of(" \t\r\n");
  if (text[root] != '{') {
    EXPECT_TRUE(listed.empty()) << text;
    return;
  }
  const std::string in_list = "[" + text + "]";
  auto wrapped = TextDoc::Read(in_list);
  ASSERT_TRUE(wrapped) << text;
  TextDoc::MemberList walked;
  wrapped->Members(root + 1, walked);
  ASSERT_EQ(listed.size(), walked.size()) << text;
  for (size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].key_at + 1, walked[i].key_at) << text << " member " << i;
    EXPECT_EQ(listed[i].key_len, walked[i].key_len) << text << " member " << i;
    EXPECT_EQ(listed[i].value_at + 1, walked[i].value_at) << text << " member " << i;
    EXPECT_EQ(listed[i].value_end + 1, walked[i].value_end) << text << " member " << i;
    EXPECT_EQ(listed[i].key_escaped, walked[i].key_escaped) << text << " member " << i;
  }
}

TEST(JsonPlainCheck, OrdinaryTextPassesAndDoubtsGoToTheFullCheck) {
  const std::string deep(64, '[');
  struct Case {
    std::string text;
    bool plain;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":"a","kind":"REQUEST","params":{"pad":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},"flags":{},"meta":{}})",
       true},
      {" \t\r\n{ \"a\" : [ 1 , -0 , 2.50 , -3e+12 , 4E-2 , true , false , null , { } , [ ] ] } \n",
       true},
      {R"(["\"\\\/\b\f\n\r\t","\u00e9\u20AC","é ✓ 😀"])", true},
      {"\"\x7f\"", true},
      {"\"\xff\xfe invalid UTF-8 is read as it is\"", true},
      {"\"" + std::string(1000, 'y') + "\\n" + std::string(37, 'z') + "\"", true},
      {"7", true},
      {R"( { "k\u0041" : "v" , "e" :{"x":[1,{"y":2}]} ,"n":-1.5e2,"t":true,"f":{},"l":[] } )",
       true},
      {"\"\"", true},
      {deep + std::string(64, ']'), true},
      // Not JSON.
      {"", false},
      {"  ", false},
      {"{}x", false},
      {"{} {}", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"{\"a\" 1}", false},
      {"{1:2}", false},
      {"[01]", false},
      {"[1.]", false},
      {"[.5]", false},
      {"[-]", false},
      {"[1e]", false},
      {"tru", false},
      {"nul", false},
      {"[NaN]", false},
      {"[\"a\x01\"]", false},
      {"[\"a\tb\"]", false},
      {"[\"\\x\"]", false},
      {"[\"\\u12g4\"]", false},
      {"[\"open]", false},
      {"[\"\\", false},
      {"// note\n{}", false},
      {"{\"a\":1", false},
      {"[1]]", false},
      {"{\"a\":[1}", false},
      {std::string("[\"a\0b\"]", 7), false},
      // JSON, but for the full check: repairs, a possible overflow, depth.
      {R"("\ud800")", false},
      {R"("\ud83d\ude00")", true},
      {R"("\ud83d\u0041")", false},
      {R"("\ude00\ud83d")", false},
      {R"("\ud83d)", false},
      {"[1e400]", false},
      {"[1e-400]", false},
      {"[1e05]", true},
      {"[1e005]", false},
      {std::string(101, '9'), false},
      {std::string(100, '9'), true},
      {deep + "[" + "]" + std::string(64, ']'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::PlainlyValid(c.text), c.plain) << c.text;
    if (c.plain) {
      EXPECT_TRUE(BoostAcceptsAsItStands(c.text)) << c.text;
      ExpectListedAsWalked(c.text);
    }
  }
}

// Text near valid documents, mutated at random: whatever the cheap check
// accepts, the full check accepts as it stands.
TEST(JsonPlainCheck, NeverAcceptsWhatTheFullCheckRefuses) {
  const std::vector<std::string> seeds = {
      R"({"a":[1,-2.5e3,true,false,null,{"b":"c\n\u00e9"}],"d":{}})",
      R"([[],{},"",0,"\\\"",-0.0,{"k":[{"x":"\u0041"}]}])",
      " { \"s\" : \"\xc3\xa9\" , \"n\" : 12345678901234567890 } ",
  };
  const std::string alphabet =
      "{}[]\",:\\ \t\n0123456789-+.eEtrufalsn\x01\x1f\x7f\x80\xff"
      "u\"dD8";
  std::mt19937 rng(20261231);
  size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string t = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !t.empty(); ++e) {
      const size_t at = rng() % t.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          t[at] = c;
          break;
        case 1:
          t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        default:
          t.erase(at, 1 + rng() % 3);
      }
    }
    if (!detail::PlainlyValid(t)) continue;
    ++accepted;
    ASSERT_TRUE(BoostAcceptsAsItStands(t)) << t;
    ExpectListedAsWalked(t);
  }
  // The mutations keep many documents valid: the implication was tested.
  EXPECT_GT(accepted, 1000u);
}

}  // namespace
}  // namespace dovrin::json
