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

// What an Any holding text's parsed value writes: its generic encoding.
std::string GenericEncoding(const std::string& text) {
  auto v = Parse(text);
  if (!v) return "(" + v.error().message() + ")";
  Any a(std::move(*v));
  std::string out;
  Writer w(out);
  a.WriteJson(w);
  return out;
}

// Whatever the check says is in plain form is read as plain form is: text
// said to be its own encoding is; a root member's string in plain form is
// the bytes between its quotes, and its value, with no byte written
// otherwise, its own encoding.
void ExpectPlainFormHolds(const std::string& text) {
  TextDoc::MemberList listed;
  bool as_is = false;
  ASSERT_TRUE(detail::PlainlyValid(text, &listed, &as_is)) << text;
  if (as_is) {
    EXPECT_EQ(GenericEncoding(text), text);
  }
  auto doc = TextDoc::Read(text);
  ASSERT_TRUE(doc) << text;
  for (const auto& m : listed) {
    if (!m.value_plain) continue;
    const std::string value = text.substr(m.value_at, m.value_end - m.value_at);
    if (value[0] == '"') {
      std::string read;
      doc->AppendString(m.value_at, read);
      EXPECT_EQ(read, value.substr(1, value.size() - 2)) << text;
    }
    if (detail::NoneWrittenOtherwise(value)) {
      EXPECT_EQ(GenericEncoding(value), value) << text;
    }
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
      R"({"a":{"b":[1,{"c":"<&>"}],"d":"e"},"b":12,"c":"x","d":{"a":1,"b":2}})",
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
    ExpectPlainFormHolds(t);
  }
  // The mutations keep many documents valid: the implication was tested.
  EXPECT_GT(accepted, 1000u);
}

// Text in plain form, and text a step from it: the check must never call
// text its own encoding that the writer writes otherwise.
TEST(JsonPlainCheck, TextInPlainFormIsItsOwnEncoding) {
  const struct {
    std::string text;
    bool as_is;
  } cases[] = {
      {R"({"a":1,"b":[true,false,null,[],{}],"c":{"d":"e f"},"ab":"x"})", false},  // "ab" < "b"
      {R"({"a":1,"ab":[true,false,null,[],{}],"b":{"d":"e f"}})", true},
      {R"({"b":1,"a":2})", false},
      {R"({"a":1,"a":2})", false},
      {R"({"a":{"y":1,"x":2}})", false},
      {R"([{"a":1},{"a":1}])", true},
      {R"({"a": 1})", false},
      {" [1]", false},
      {"[1] ", false},
      {"[{ }]", false},
      {"[0,-7,123456789012345]", true},
      {"[1234567890123456]", false},
      {"[-0]", false},
      {"[1.5]", false},
      {"[1e2]", false},
      {R"(["a<b"])", false},
      {R"(["a&b"])", false},
      {R"(["a>b"])", false},
      {"[\"\xc3\xa9\"]", false},
      {R"(["\n"])", false},
      {R"(["=?;"])", true},
      {"\"x\"", true},
  };
  for (const auto& c : cases) {
    bool as_is = !c.as_is;
    ASSERT_TRUE(detail::PlainlyValid(c.text, nullptr, &as_is)) << c.text;
    EXPECT_EQ(as_is, c.as_is) << c.text;
    ExpectPlainFormHolds(c.text);
  }
  // A byte written otherwise anywhere in strings of every length up to 80,
  // as the blocks of sixteen and sixty-four and the overlapping last block
  // see it.
  for (size_t len = 1; len <= 80; ++len) {
    const std::string plain = "\"" + std::string(len, 'x') + "\"";
    bool as_is = false;
    ASSERT_TRUE(detail::PlainlyValid(plain, nullptr, &as_is));
    EXPECT_TRUE(as_is) << plain;
    for (size_t at = 1; at <= len; ++at) {
      for (char c : {'<', '>', '&', '\x80'}) {
        std::string t = plain;
        t[at] = c;
        ASSERT_TRUE(detail::PlainlyValid(t, nullptr, &as_is));
        EXPECT_FALSE(as_is) << t;
      }
    }
  }
  // Root members: a space within a string is content, not a space.
  const std::string doc =
      R"({"s":"a b","t":"x\ny","o":{"b":1,"a":2},"p":{"a":[1,2]},"n":1.5,"i":12,"m":"<"})";
  TextDoc::MemberList listed;
  ASSERT_TRUE(detail::PlainlyValid(doc, &listed));
  std::string plain_keys;
  for (const auto& m : listed) {
    if (m.value_plain) plain_keys += doc.substr(m.key_at, m.key_len);
  }
  EXPECT_EQ(plain_keys, "spim");
  ExpectPlainFormHolds(doc);
}

}  // namespace
}  // namespace dovrin::json
