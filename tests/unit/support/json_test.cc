#include "support/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

namespace dovrin::json {
namespace {

struct NameOnly {
  std::string Name;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("name", &NameOnly::Name, kOmitEmpty));
  }
};

// One member per omission rule.
struct Everything {
  std::string Always;
  std::string Text;
  bool Flag = false;
  int64_t Count = 0;
  double Ratio = 0;
  std::vector<std::string> List;
  std::optional<std::vector<std::string>> MaybeList;
  std::optional<std::vector<std::string>> NullList;
  Object Map;
  Value Any;
  std::optional<std::string> Ptr;
  NameOnly Nested;
  Time When;
  std::optional<Time> MaybeWhen;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        F("always", &Everything::Always), F("text", &Everything::Text, kOmitEmpty),
        F("flag", &Everything::Flag, kOmitEmpty), F("count", &Everything::Count, kOmitEmpty),
        F("ratio", &Everything::Ratio, kOmitEmpty), F("list", &Everything::List, kOmitEmpty),
        F("maybe_list", &Everything::MaybeList, kOmitEmpty),
        F("null_list", &Everything::NullList),
        F("map", &Everything::Map, kOmitEmpty), F("any", &Everything::Any, kOmitEmpty),
        F("ptr", &Everything::Ptr, kOmitEmpty), F("nested", &Everything::Nested, kOmitEmpty),
        F("when", &Everything::When, kOmitEmpty),
        F("maybe_when", &Everything::MaybeWhen, kOmitEmpty));
  }
};

TEST(JsonWrite, OmissionRulesOnAnEmptyRecord) {
  Everything e;
  // Declaration order; omitted members gone; nested record and timestamp
  // written anyway; an absent list without omission is null.
  EXPECT_EQ(Encode(e),
            R"({"always":"","null_list":null,"nested":{},"when":"0001-01-01T00:00:00Z"})");
}

TEST(JsonWrite, OmissionRulesOnAFullRecord) {
  Everything e;
  e.Always = "a";
  e.Text = "t";
  e.Flag = true;
  e.Count = -3;
  e.Ratio = 0.5;
  e.List = {"x"};
  e.MaybeList = std::vector<std::string>{};  // empty list: omitted under kOmitEmpty
  e.NullList = std::vector<std::string>{};   // empty, not absent: []
  e.Map["b"] = 1.0;
  e.Map["a"] = 2.0;
  e.Any = Object{{"z", 1}, {"y", Array{Object{{"d", 1}, {"c", 2}}}}};
  e.Ptr = "";  // present but empty: written
  e.Nested.Name = "n";
  e.When = Time{1, 500000000, 0};
  EXPECT_EQ(Encode(e),
            R"({"always":"a","text":"t","flag":true,"count":-3,"ratio":0.5,"list":["x"],)"
            R"("null_list":[],"map":{"a":2,"b":1},"any":{"y":[{"c":2,"d":1}],"z":1},"ptr":"",)"
            R"("nested":{"name":"n"},"when":"1970-01-01T00:00:01.5Z"})");
}

TEST(JsonWrite, ScalarsTable) {
  struct Case {
    Value in;
    std::string want;
  } cases[] = {
      {Value(0.5), "0.5"},
      {Value(12.0), "12"},
      {Value(-0.0), "-0"},
      {Value(1e21), "1e+21"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e-6), "0.000001"},
      {Value(1e-7), "1e-7"},
      {Value(1.5e-10), "1.5e-10"},
      {Value(0.1 + 0.2), "0.30000000000000004"},
      {Value(123456789.125), "123456789.125"},
      {Value(int64_t{-42}), "-42"},
      {Value(uint64_t{18446744073709551615ull}), "18446744073709551615"},
      {Value("a<b>&c"), R"("a\u003cb\u003e\u0026c")"},
      {Value("q\"\\\n\r\t\x01"), R"("q\"\\\n\r\t\u0001")"},
      {Value("caf\xc3\xa9 \xe2\x80\xa8"), "\"caf\xc3\xa9 \\u2028\""},
      {Value("bad\xff"), R"("bad\ufffd")"},
      {Value(true), "true"},
      {Value(nullptr), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer w(out);
    w.Generic(c.in);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

TEST(JsonWrite, StringsWithLongRunsAndSpecialCharacters) {
  const std::string a(1000, 'a');
  const std::string e_acute = "\xc3\xa9";
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += e_acute;
  struct Case {
    std::string in;
    std::string want;  // without the surrounding quotes
  } cases[] = {
      {"", ""},
      {a, a},
      {a + "\"" + a, a + "\\\"" + a},
      {"\\" + a + "\n", "\\\\" + a + "\\n"},
      {a + "<" + a + ">&", a + "\\u003c" + a + "\\u003e\\u0026"},
      {"<>&\"\\\b\f\n\r\t\x01\x1f", "\\u003c\\u003e\\u0026\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f"},
      {"tab\x7f end", "tab\x7f end"},  // DEL is not escaped
      {accents + "<" + accents, accents + "\\u003c" + accents},
      {a + "\xe2\x80\xa8" + a + "\xe2\x80\xa9", a + "\\u2028" + a + "\\u2029"},
      {a + "\xff" + a, a + "\\ufffd" + a},
      {"abc\xe2\x80", "abc\\ufffd\\ufffd"},  // cut short at the end
      {"\xf0\x9f\x93\x8e" + a, "\xf0\x9f\x93\x8e" + a},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer w(out);
    w.String(c.in);
    EXPECT_EQ(out, "\"" + c.want + "\"") << c.in.substr(0, 40);
  }
  // Each special character at every offset within a word of plain text.
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""},   {"\\", "\\\\"},     {"<", "\\u003c"},    {">", "\\u003e"},
      {"&", "\\u0026"}, {"\n", "\\n"},      {"\x1f", "\\u001f"}, {" ", " "},
      {"\x7f", "\x7f"}, {e_acute, e_acute}, {"\xff", "\\ufffd"},
  };
  for (const auto& [in, want] : specials) {
    for (size_t k = 0; k < 40; ++k) {  // past two sixteen-byte blocks
      std::string out;
      Writer w(out);
      w.String(std::string(k, 'x') + in + std::string(k, 'y'));
      EXPECT_EQ(out, "\"" + std::string(k, 'x') + want + std::string(k, 'y') + "\"") << k;
    }
    // And at every place of text of every length around two blocks, the
    // last part shorter than a block among them.
    for (size_t n = 1; n <= 40; ++n) {
      for (size_t k = 0; k < n; ++k) {
        std::string out;
        Writer w(out);
        w.String(std::string(k, 'x') + in + std::string(n - 1 - k, 'y'));
        EXPECT_EQ(out, "\"" + std::string(k, 'x') + want + std::string(n - 1 - k, 'y') + "\"")
            << n << " " << k;
      }
    }
  }
}

// The writer's vector scanner and its scalar fallback stop at the same byte,
// for every byte value at every place of text of every length up to past the
// long-text path, from every start.
TEST(JsonWrite, TheScannerAndItsScalarFallbackAgree) {
  for (int b = 0; b < 256; ++b) {
    for (size_t n : {1, 7, 15, 16, 17, 31, 64, 255, 256, 300, 600}) {
      for (size_t at = 0; at < n; at += (n > 64 ? 13 : 1)) {
        std::string text(n, 'p');
        text[at] = static_cast<char>(b);
        for (size_t from : {size_t{0}, size_t{1}, n / 2, n - 1, n}) {
          ASSERT_EQ(detail::PlainLength(text, from), detail::PlainLengthScalar(text, from))
              << "byte " << b << " at " << at << " of " << n << " from " << from;
        }
      }
    }
  }
}

TEST(JsonRead, ParsesDoublesExactlyAndRoundTrips) {
  for (const char* text : {"0.1", "2.2250738585072014e-308", "5e-324", "1.7976931348623157e308",
                           "0.30000000000000004", "123.456e7", "9007199254740993"}) {
    auto v = Parse(text);
    ASSERT_TRUE(v) << text;
    double want = std::strtod(text, nullptr);
    Value g = ToGeneric(*v);
    ASSERT_TRUE(g.is_double());
    EXPECT_EQ(g.get_double(), want) << text;
  }
}

// Infinity has no JSON spelling: read from 1e400 it used to come back out as
// null, so a number beyond the double range is refused instead.
TEST(JsonRead, NumbersBeyondTheDoubleRangeAreErrors) {
  for (const char* text : {"1e400", "-1e400", "1.7976931348623159e308", "[0, 2e308]",
                           R"({"ratio":1e999})"}) {
    auto v = Parse(text);
    ASSERT_FALSE(v) << text;
    EXPECT_NE(v.error().message().find("exponent overflow"), std::string::npos) << text;
  }
  Everything e;
  EXPECT_FALSE(DecodeText(R"({"ratio":1e400})", e));
  // Too small to tell from zero is still a number.
  auto tiny = Parse("-1e-400");
  ASSERT_TRUE(tiny);
  ASSERT_TRUE(tiny->is_double());
  EXPECT_EQ(tiny->get_double(), 0.0);
}

// Valid JSON that Boost alone refuses: lone surrogate escapes and exponents
// of ten digits or more. Each case is the text and what it reads back as
// (written out again), or "!" and the start of the error.
TEST(JsonRead, ValidTextBoostRefusesStillReads) {
  const std::string kReplacement = "\xef\xbf\xbd";  // U+FFFD in UTF-8
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"("\ud800")", "\"" + kReplacement + "\""},
      {R"("a\udc00b")", "\"a" + kReplacement + "b\""},
      {R"("\ud800\u0041")", "\"" + kReplacement + "A\""},
      {R"("\udbff\ud800\udc00")", "\"" + kReplacement + "\xf0\x90\x80\x80\""},
      {R"({"\ud800":["\ud800"]})", "{\"" + kReplacement + "\":[\"" + kReplacement + "\"]}"},
      // An escaped backslash is not the start of an escape.
      {R"(["\\ud800","\ud800"])", R"(["\\ud800",")" + kReplacement + "\"]"},
      // A valid pair was never refused and stays.
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      // Tiny or zero whatever the exponent.
      {"1e-9999999999", "0"},
      {"[-2.5E-00012345678901,0e99999999999]", "[-0,0]"},
      // Leading zeros do not make an exponent huge; text is not a number.
      {R"(["\udc00",1e000000000005,"1e99999999999"])",
       "[\"" + kReplacement + "\",100000,\"1e99999999999\"]"},
      {"[1e9999999999]", "!invalid JSON: exponent overflow"},
      {R"(["\ud800")", "!invalid JSON: "},
      {R"("\ud800\x")", "!invalid JSON: "},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    if (c.want[0] == '!') {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().message().rfind(c.want.substr(1), 0), 0u)
          << c.text << ": " << v.error().message();
      continue;
    }
    ASSERT_TRUE(v) << c.text << ": " << v.error().message();
    EXPECT_EQ(Encode(*v), c.want) << c.text;
  }
}

// A reader that must not lose a whole document to one number beyond the
// double range asks Parse to mark it, then finds it; strict parsing of the
// same text still fails.
TEST(JsonRead, NumbersBeyondTheDoubleRangeCanBeMarkedAndFound) {
  struct Case {
    std::string text;
    std::optional<std::string> at;
  } cases[] = {
      {"1e400", ""},
      {"1" + std::string(1000000, '0'), ""},
      {R"({"a":[1,{"b":-1e400}],"c":1e400})", "a.1.b"},
      {"[0,1e9999999999]", "1"},
      {R"({"a":1,"b":[2.5,"1e400"],"c":1e-400})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    bool marked = true;
    auto v = Parse(c.text, OutOfRange::kMark, &marked);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(FindOutOfRange(*v), c.at);
    EXPECT_EQ(marked, c.at.has_value());
    EXPECT_EQ(static_cast<bool>(Parse(c.text)), !c.at.has_value());
  }
}

struct Req {
  std::string ID;
  std::string Method;
  RawValue Params;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("id", &Req::ID, kOmitEmpty), F("method", &Req::Method, kOmitEmpty),
                           F("params", &Req::Params, kOmitEmpty));
  }
};

TEST(JsonRead, KeysMatchExactlyFirstThenWithoutCase) {
  Req r;
  ASSERT_TRUE(DecodeText(R"({"ID":"upper","METHOD":"m","unknown":1})", r));
  EXPECT_EQ(r.ID, "upper");
  EXPECT_EQ(r.Method, "m");
  Req r2;
  ASSERT_TRUE(DecodeText(R"({"Id":"folded","id":"exact"})", r2));
  EXPECT_EQ(r2.ID, "exact");
  // Of two keys that differ only in case, one named exactly is the other
  // named in another case, read from text as from a parsed value.
  struct Twin {
    std::string Lower, Upper;
    static constexpr auto JsonFields() {
      return std::make_tuple(F("ab", &Twin::Lower), F("AB", &Twin::Upper));
    }
  };
  Twin t;
  ASSERT_TRUE(DecodeText(R"({"ab":"x"})", t));
  EXPECT_EQ(t.Lower, "x");
  EXPECT_EQ(t.Upper, "x");
  Twin parsed;
  auto v = Parse(R"({"ab":"x"})");
  ASSERT_TRUE(v);
  ASSERT_TRUE(Decode(*v, parsed));
  EXPECT_EQ(parsed.Upper, "x");
}

// Keys that differ in one byte only, wherever it stands in the key and
// whatever the key's length, name different fields.
TEST(JsonRead, KeysDifferingInOneByteNameDifferentFields) {
  struct Near {
    std::string A3, B3, A7, B7, A9, B9, A18, B18;
    static constexpr auto JsonFields() {
      return std::make_tuple(F("xyz", &Near::A3), F("xyw", &Near::B3), F("abcdefg", &Near::A7),
                             F("abcdeff", &Near::B7), F("k1234567x", &Near::A9),
                             F("k1234567y", &Near::B9), F("long_key_part_a_01", &Near::A18),
                             F("long_key_part_b_01", &Near::B18));
    }
  };
  const std::string text =
      R"({"xyw":"b3","xyz":"a3","abcdeff":"b7","abcdefg":"a7","k1234567y":"b9",)"
      R"("k1234567x":"a9","long_key_part_b_01":"b18","long_key_part_a_01":"a18"})";
  Near n;
  ASSERT_TRUE(DecodeText(text, n));
  EXPECT_EQ(Encode(n), R"({"xyz":"a3","xyw":"b3","abcdefg":"a7","abcdeff":"b7","k1234567x":"a9",)"
                       R"("k1234567y":"b9","long_key_part_a_01":"a18","long_key_part_b_01":"b18"})");
}

// A string ends at the first quote that no odd run of backslashes escapes;
// what follows it is read as the next member.
TEST(JsonRead, StringsEndAtTheFirstQuoteNotEscaped) {
  struct Case {
    std::string text, id, method;
  } cases[] = {
      {R"({"id":"a\\","method":"m"})", "a\\", "m"},
      {R"({"id":"a\"b","method":"m"})", "a\"b", "m"},
      {R"({"id":"\\\\\"","method":"x\\\"y"})", "\\\\\"", "x\\\"y"},
      {R"({"id":"","method":"\\"})", "", "\\"},
      {R"({"id":"\"\"","params":{"k":"}\\"},"method":"after"})", "\"\"", "after"},
  };
  for (const Case& c : cases) {
    Req r;
    ASSERT_TRUE(DecodeText(c.text, r)) << c.text;
    EXPECT_EQ(r.ID, c.id) << c.text;
    EXPECT_EQ(r.Method, c.method) << c.text;
  }
}

TEST(JsonRead, NullAndMissingLeaveZeroAndMismatchIsAnError) {
  Everything e;
  ASSERT_TRUE(DecodeText(R"({"text":null,"count":7,"maybe_list":null,"ptr":"p"})", e));
  EXPECT_EQ(e.Text, "");
  EXPECT_EQ(e.Count, 7);
  EXPECT_FALSE(e.MaybeList.has_value());
  EXPECT_EQ(e.Ptr, "p");

  Req r;
  auto st = DecodeText(R"({"id":5})", r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal number into field id of type string");

  Everything e2;
  EXPECT_FALSE(DecodeText(R"({"count":"12"})", e2));
  EXPECT_FALSE(DecodeText(R"({"count":12.5})", e2));
  EXPECT_FALSE(DecodeText(R"([1])", e2));
  EXPECT_FALSE(DecodeText(R"({"nested":{"name":1}})", e2));
  EXPECT_FALSE(DecodeText("{", e2));
  EXPECT_FALSE(DecodeText("{} x", e2));
}

TEST(JsonRead, GenericValuesHoldDoublesButRawKeepsIntegers) {
  Everything e;
  Req r;
  ASSERT_TRUE(DecodeText(R"({"map":{"n":3,"deep":[4]},"any":9})", e));
  EXPECT_TRUE(e.Map["n"].is_double());
  EXPECT_TRUE(e.Map["deep"].get_array()[0].is_double());
  EXPECT_TRUE(e.Any.is_double());
  ASSERT_TRUE(DecodeText(R"({"params":{"b":1,"a":2}})", r));
  EXPECT_TRUE(r.Params.v.get_object().at("b").is_int64());
  // Raw values keep their key order too.
  EXPECT_EQ(Encode(r), R"({"params":{"b":1,"a":2}})");
}

TEST(JsonRead, TimesAndListsRoundTrip) {
  Everything e;
  ASSERT_TRUE(DecodeText(
      R"({"when":"2026-12-15T03:21:31.123456789+02:00","list":["a","b"],"null_list":[]})", e));
  EXPECT_EQ(FormatRFC3339(e.When), "2026-12-15T03:21:31.123456789+02:00");
  EXPECT_EQ(FormatRFC3339(e.When.UTC()), "2026-12-15T01:21:31.123456789Z");
  EXPECT_EQ(e.List, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(e.NullList.has_value());
  EXPECT_TRUE(e.NullList->empty());
  EXPECT_FALSE(DecodeText(R"({"when":"yesterday"})", e));
}

struct Holder {
  Any A;
  RawValue R;
  std::vector<Everything> Items;
  std::optional<Object> M;
  Array L;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("a", &Holder::A, kOmitEmpty), F("r", &Holder::R, kOmitEmpty),
                           F("items", &Holder::Items), F("m", &Holder::M, kOmitEmpty),
                           F("l", &Holder::L, kOmitEmpty));
  }
};

// Decoding a parsed document it may take apart gives what decoding a copy
// gives: the same members, the same errors.
TEST(JsonRead, TakingDecodesLikeCopying) {
  const char* docs[] = {
      R"({"a":{"z":1,"y":[2,{"x":3}]},"r":{"b":1,"a":2},"items":[{"always":"x","count":4,"map":{"k":5}},{"ALWAYS":"folded","Count":2}],"m":{"n":6},"l":[7,"s"]})",
      R"({"items":[{"nested":{"name":"n"},"when":"2026-12-15T03:21:31Z","ptr":"p"},{"list":["a"],"null_list":null}],"a":null})",
      R"({"items":[{"count":1,"always":"late","text":"order differs from the table"}]})",
      R"({"items":[{"Always":"fold","always":"exact","COUNT":3}]})",
      R"({"items":null,"m":null,"l":null})",
      R"({"items":[{"count":"12"}]})",
      R"({"items":[{"nested":{"name":1}}]})",
      R"({"m":[1]})",
      R"({"l":{"a":1}})",
      R"({"items":{"a":1}})",
      R"([1,2])",
  };
  for (const char* doc : docs) {
    auto parsed = Parse(doc);
    ASSERT_TRUE(parsed) << doc;
    Holder copied, taken;
    Status c = Decode(*parsed, copied);
    Status t = DecodeTaking(Value(*parsed), taken);
    ASSERT_EQ(bool(c), bool(t)) << doc;
    if (!c) {
      EXPECT_EQ(t.error().message(), c.error().message()) << doc;
      continue;
    }
    EXPECT_EQ(Encode(taken), Encode(copied)) << doc;
    // Generic values hold doubles, raw values what arrived.
    if (!taken.A.v.is_null()) {
      EXPECT_TRUE(taken.A.v.get_object().at("z").is_double());
      EXPECT_TRUE(taken.A.v.get_object().at("y").get_array()[0].is_double());
      EXPECT_TRUE(taken.R.v.get_object().at("b").is_int64());
      EXPECT_TRUE(taken.Items[0].Map.at("k").is_double());
      EXPECT_TRUE(taken.M->at("n").is_double());
      EXPECT_TRUE(taken.L[0].is_double());
    }
  }
}

// Null outside a record's own members: a list element or map value that is
// null is the element's zero value (an absent optional, an empty record, a
// null generic value); at the top a null resets an optional and leaves any
// other target as it was. Copying and taking must agree on each.
struct Nulls {
  std::vector<std::optional<int64_t>> Opts;
  std::vector<std::string> Texts;
  std::vector<NameOnly> Recs;
  std::vector<Any> Anys;
  std::vector<Value> Values;
  std::map<std::string, std::optional<std::string>> MaybeByKey;
  std::map<std::string, std::string> ByKey;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("opts", &Nulls::Opts), F("texts", &Nulls::Texts),
                           F("recs", &Nulls::Recs), F("anys", &Nulls::Anys),
                           F("values", &Nulls::Values), F("maybe_by_key", &Nulls::MaybeByKey),
                           F("by_key", &Nulls::ByKey));
  }
};

TEST(JsonRead, NullInsideListsAndMaps) {
  const std::string empty =
      R"({"opts":[],"texts":[],"recs":[],"anys":[],"values":[],"maybe_by_key":{},"by_key":{}})";
  struct Case {
    std::string doc;
    std::string want;  // the record written back, or the error
  } cases[] = {
      {R"({"opts":[1,null],"texts":["a",null],"recs":[null,{"name":"n"}]})",
       R"({"opts":[1,null],"texts":["a",""],"recs":[{},{"name":"n"}],"anys":[],"values":[],)"
       R"("maybe_by_key":{},"by_key":{}})"},
      {R"({"anys":[null,{"k":1}],"values":[null,2],"maybe_by_key":{"a":null,"b":"x"},)"
       R"("by_key":{"a":null}})",
       R"({"opts":[],"texts":[],"recs":[],"anys":[null,{"k":1}],"values":[null,2],)"
       R"("maybe_by_key":{"a":null,"b":"x"},"by_key":{"a":""}})"},
      {"null", empty},
      {R"({"by_key":{"a":1}})", "json: cannot unmarshal number into field by_key.a of type string"},
      {R"({"opts":[1,"x"]})", "json: cannot unmarshal string into field opts of type int64"},
      {R"({"recs":[{"name":[]}]})",
       "json: cannot unmarshal array into field recs.name of type string"},
  };
  for (const auto& c : cases) {
    auto parsed = Parse(c.doc);
    ASSERT_TRUE(parsed) << c.doc;
    Nulls copied, taken;
    Status by_copy = Decode(*parsed, copied);
    Status by_taking = DecodeTaking(Value(*parsed), taken);
    EXPECT_EQ(by_copy ? Encode(copied) : by_copy.error().message(), c.want) << c.doc;
    EXPECT_EQ(by_taking ? Encode(taken) : by_taking.error().message(), c.want) << c.doc;
  }
}

// What decoding a top-level null does to a target that already holds
// something, written back as JSON; `taking` chooses the decoder.
template <class T>
std::function<std::string(bool)> AfterNull(T start) {
  return [start](bool taking) {
    T out = start;
    Status st = taking ? DecodeTaking(Value(), out) : Decode(Value(), out);
    return st ? Encode(out) : st.error().message();
  };
}

TEST(JsonRead, NullAtTheTopResetsOnlyOptionalsAndGenericValues) {
  NameOnly named;
  named.Name = "n";
  struct Case {
    std::string name;
    std::function<std::string(bool)> run;
    std::string want;
  } cases[] = {
      {"optional", AfterNull(std::optional<std::string>("x")), "null"},
      {"text", AfterNull(std::string("x")), R"("x")"},
      {"number", AfterNull(int64_t{7}), "7"},
      {"list", AfterNull(std::vector<std::string>{"x"}), R"(["x"])"},
      {"map", AfterNull(std::map<std::string, std::string>{{"k", "v"}}), R"({"k":"v"})"},
      {"object", AfterNull(Object{{"k", 1}}), R"({"k":1})"},
      {"array", AfterNull(Array{1}), "[1]"},
      {"record", AfterNull(named), R"({"name":"n"})"},
      {"value", AfterNull(Value(1)), "null"},
      {"raw value", AfterNull(RawValue{Value(1)}), "null"},
      {"any", AfterNull(Any::Of(1)), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.run(false), c.want) << c.name << " (copying)";
    EXPECT_EQ(c.run(true), c.want) << c.name << " (taking)";
  }
}

struct Deep {
  NameOnly Nested;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        F("a_member_key_long_enough_that_the_path_of_its_own_members_does_not_fit_"
          "the_small_buffer_kept_for_paths",
          &Deep::Nested),
        F("short", &Deep::Nested));
  }
};

TEST(JsonRead, MismatchErrorsNameTheWholePath) {
  const std::string long_key =
      "a_member_key_long_enough_that_the_path_of_its_own_members_does_not_fit_the_small_buffer_"
      "kept_for_paths";
  struct Case {
    std::string doc;
    std::string path;
  } cases[] = {
      {R"({"short":{"name":1}})", "short.name"},
      {"{\"" + long_key + "\":{\"name\":1}}", long_key + ".name"},
  };
  for (const auto& c : cases) {
    const std::string want =
        "json: cannot unmarshal number into field " + c.path + " of type string";
    Deep copied, taken;
    auto st = DecodeText(c.doc, taken);
    ASSERT_FALSE(st) << c.doc;
    EXPECT_EQ(st.error().message(), want);
    auto parsed = Parse(c.doc);
    ASSERT_TRUE(parsed);
    st = Decode(*parsed, copied);
    ASSERT_FALSE(st) << c.doc;
    EXPECT_EQ(st.error().message(), want);
  }
}

// FindKey matches keys as the record decoder does: exactly first, then
// without regard to ASCII case, the first key that folds.
TEST(JsonRead, FindKeyMatchesAsFieldsDo) {
  struct Case {
    std::string doc;
    std::string key;
    std::optional<std::string> want;  // the value found, or none
  } cases[] = {
      {R"({"Error":"folded","error":"exact"})", "error", "exact"},
      {R"({"ERROR":"first","Error":"second"})", "error", "first"},
      {R"({"error":"one","error":"two"})", "error", "two"},
      {R"({"errors":"longer","err":"shorter"})", "error", std::nullopt},
      {R"({"\u00c9rror":"only ASCII letters fold"})", "\u00e9rror", std::nullopt},
      {R"({})", "error", std::nullopt},
      {R"({"a_key_longer_than_the_grouped_lengths_of_record_keys":1,)"
       R"("A_KEY_LONGER_THAN_THE_GROUPED_LENGTHS_OF_RECORD_KEYS_":2})",
       "a_key_longer_than_the_grouped_lengths_of_record_keys_", "2"},
      {R"({"":"empty"})", "", "empty"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.doc);
    ASSERT_TRUE(v && v->is_object()) << c.doc;
    const Value* found = FindKey(v->get_object(), c.key);
    if (!c.want) {
      EXPECT_EQ(found, nullptr) << c.doc;
      continue;
    }
    ASSERT_NE(found, nullptr) << c.doc;
    const std::string got =
        found->is_string() ? std::string(found->get_string()) : Encode(ToGeneric(*found));
    EXPECT_EQ(got, *c.want) << c.doc;
  }
}

TEST(JsonRead, InvalidUtf8IsReadAndWrittenAsReplacement) {
  Req r;
  ASSERT_TRUE(DecodeText("{\"id\":\"a\xff\"}", r));
  EXPECT_EQ(Encode(r), R"({"id":"a\ufffd"})");
}

}  // namespace
}  // namespace dovrin::json

namespace dovrin::json {
namespace {

// Reading straight from text gives what decoding the parsed document gives,
// record for record and error for error, for every record shape.
template <class T>
void ExpectTextDecodesLikeParsed(const std::string& doc) {
  SCOPED_TRACE(doc);
  T from_text, from_value;
  Status t = DecodeText(doc, from_text);
  // (Text is read with numbers out of range marked, failing only the field
  // that reads one: so is the parsed document here.)
  auto parsed = Parse(doc, OutOfRange::kMark);
  Status p = parsed ? Decode(*parsed, from_value) : Status(Fail(parsed.error()));
  ASSERT_EQ(bool(t), bool(p)) << (t ? p.error().message() : t.error().message());
  if (!t) {
    EXPECT_EQ(t.error().message(), p.error().message());
    return;
  }
  EXPECT_EQ(Encode(from_text), Encode(from_value));
  // An Any kept as its encoding writes the same bytes.
  auto text_doc = TextDoc::Read(doc);
  ASSERT_TRUE(text_doc);
  T encoded;
  ASSERT_TRUE(DecodeTextValue(text_doc->Root(), encoded, GenericAs::kEncoded));
  EXPECT_EQ(Encode(encoded), Encode(from_value));
}

TEST(JsonRead, TextDecodesLikeParsed) {
  const std::string holders[] = {
      R"({"a":{"z":1,"y":[2,{"x":3}]},"r":{"b":1,"a":2},"items":[{"always":"x","count":4,"map":{"k":5}},{"ALWAYS":"folded","Count":2}],"m":{"n":6},"l":[7,"s"]})",
      R"({"items":[{"nested":{"name":"n"},"when":"2026-12-15T03:21:31Z","ptr":"p"},{"list":["a"],"null_list":null}],"a":null})",
      R"({"items":[{"Always":"fold","always":"exact","COUNT":3}]})",
      // Keys given twice: the last value counts; folded matches take the
      // first key that folds, with that key's last value.
      R"({"items":[{"always":"one","always":"two","Count":1,"count":2,"count":3}]})",
      R"({"items":[{"ALWAYS":"a","Always":"b","ALWAYS":"c"}]})",
      R"({"items":[{"alw\u0061ys":"escaped key","t\u0065xt":"\u00e9\ud83d\ude00\n\"\\\/"}]})",
      R"({"items":[{"text":"x\ud800y","ptr":"\udc00"}],"a":"\ud800"})",
      R"({"items":[{"text":"\u0000<>&\u2028"}]})",
      "{\"items\":[{\"text\":\"bad \xff\xfe utf8\"}]}",
      R"(  {"items" : [ { "count" : -0 , "ratio" : -0.0 } , { "ratio" : 1e-400 } ] }  )",
      R"({"items":[{"ratio":-1e-400,"count":9223372036854775807}]})",
      R"({"items":[{"count":9223372036854775808}]})",
      R"({"items":[{"count":-9223372036854775809}]})",
      R"({"items":[{"count":1e2,"ratio":123456789012345678901234567890}]})",
      R"({"items":[{"count":2.5}]})",
      R"({"items":[{"ratio":"1"}]})",
      R"({"items":[{"flag":1}]})",
      R"({"items":[{"list":"x"}]})",
      R"({"items":[{"list":[1]}]})",
      R"({"items":[{"nested":[]}]})",
      R"({"items":[{"nested":{"name":{}}}]})",
      R"({"items":[{"when":"yesterday"}]})",
      R"({"items":[{"when":5}]})",
      R"({"items":[{"map":[]}]})",
      R"({"items":[null,{"map":null,"any":null}]})",
      R"({"items":{"a":1}})",
      R"({"m":[1]})",
      R"({"l":{"a":1}})",
      R"({"r":[1,{"b":2,"a":1}],"a":[{"b":1,"a":2,"b":3}]})",
      // Generic members in plain form (compact, sorted, short integers) are
      // copied, but for bytes the writer writes otherwise.
      R"({"a":{"b":[1,2],"c":{"d":"e"}},"m":{"n":6}})",
      R"({"a":{"b":[1,{"c":"<&>"}],"d":"x"},"l":[1]})",
      "{\"a\":\"\xc3\xa9 \xff\"}",
      R"({"a":{"b":[1,{"c":"d"}],"d":"x\u00e9"}})",
      R"({"a":{"b":1,"a":2}})",
      R"({"a":[1.0,-0,1234567890123456]})",
      R"({"items":[{"count":1e400}]})",
      R"({"items":[{"count":1e9999999999}]})",
      R"({"items":[{"ratio":1e-9999999999}]})",
      R"([1,2])",
      R"("text")",
      "null",
      "7",
      "",
      "{",
      "{} x",
      R"({"a":})",
      R"({"items":[{"text":"unterminated]})",
  };
  for (const auto& doc : holders) ExpectTextDecodesLikeParsed<Holder>(doc);

  const std::string nulls[] = {
      R"({"opts":[1,null],"texts":["a",null],"recs":[null,{"name":"n"}]})",
      R"({"anys":[null,{"k":1}],"values":[null,2],"maybe_by_key":{"a":null,"b":"x"},"by_key":{"a":null}})",
      R"({"by_key":{"b":"1","a":"2","b":"3","A":"4"}})",
      R"({"by_key":{"b":1,"a":"2","b":"3"}})",
      R"({"by_key":{"b":"1","a":2,"b":"3"}})",
      R"({"by_key":{"x":"1","y":true}})",
      R"({"maybe_by_key":[]})",
      R"({"opts":[1.5]})",
      R"({"recs":[1]})",
      // A number no double holds fails the field that reads it, whatever
      // kind the field is.
      R"({"by_key":1e400})",
      R"({"opts":1e400})",
      R"({"texts":[1e400]})",
      R"({"recs":1e400})",
      R"({"maybe_by_key":{"a":-1e400}})",
  };
  for (const auto& doc : nulls) ExpectTextDecodesLikeParsed<Nulls>(doc);
  ExpectTextDecodesLikeParsed<Req>(R"({"id":"1","method":"m","params":{"b":[1,2.50,-0],"a":null}})");
  ExpectTextDecodesLikeParsed<Req>(R"({"id":1,"method":"m"})");
  ExpectTextDecodesLikeParsed<Req>("{\"id\":\"a<b\xc3\xa9 \xff\",\"method\":\"m&\"}");
  ExpectTextDecodesLikeParsed<Req>(R"({"id":"a\nb","method":"\u00e9"})");
  ExpectTextDecodesLikeParsed<Everything>(
      R"({"always":"a","map":{"z":{"y":1},"a":[]},"any":[{"b":1,"a":2}],"maybe_when":"2026-01-02T03:04:05Z"})");
}

// The generic encoding written straight from text is the parsed value,
// made generic, written: sorted unique keys, numbers as doubles, strings
// escaped as the writer escapes them.
TEST(JsonText, GenericTextIsTheParsedValueWritten) {
  const std::string docs[] = {
      R"({"b":1,"a":{"d":[1,2,{"z":0,"y":-0}],"c":"x"},"b":2})",
      R"({"\u0062":1,"a\\b":2,"a":3,"\u00e9":4,"z":5})",
      R"([0,-0,-0.0,1.0,1e21,1e-7,123456789012345678901234567890,18446744073709551615,-9223372036854775808])",
      R"([1e-400,-1e-400,0.1,2.5e-300,4.9e-324,1.7976931348623157e308])",
      R"(["<>&","\u2028\u2029","\ud83d\ude00","\ud800","a\u0000b","\t\r\n\b\f\/"])",
      "[\"\xc3\x28\",\"\xe2\x82\",\"ok \xc3\xa9\"]",
      R"([true,false,null,[],{},[[]],[{}],{"a":{}},{"a":[]}])",
      R"(  { "spaced" : [ 1 , 2 ] , "out" : { } }  )",
      // Compact text with sorted keys is what it is written as (and is
      // copied); each change below makes it written otherwise.
      R"({"":0,"a":[1,-2,true,false,null,"x y"],"b":{"c":{},"d":[]},"e":123456789012345})",
      R"({"a":1,"a":2})",
      R"({"a":1,"b":2,"b":3,"c":4})",
      R"({"a":1,"\u0061":2,"b":3})",
      R"({"b":1,"a":2})",
      R"({"a":{"c":1,"b":2},"b":0})",
      R"([-0,1.5,1e2,1234567890123456,-12345678901234567])",
      R"(["a<b","A","café","caf)" "Ã©" R"("])",
      R"({"a":1, "b":2})",
      R"([1e9999999999,-1e-9999999999])",
      R"("just text")",
      "12",
      "null",
  };
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc);
    auto parsed = Parse(doc, OutOfRange::kMark);
    ASSERT_TRUE(parsed) << parsed.error().message();
    auto text = TextDoc::Read(doc, OutOfRange::kMark);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(GenericText(text->Root()), Encode(ToGeneric(*parsed)));
  }
  // Deep nesting and long lists are written without building them. (The
  // parsed value they are checked against is written recursively: deeper
  // nesting would overflow a sanitizer build's stack there.)
  // (Compact, the deep text is copied as it is; with spaces, written.)
  std::string deep, spaced;
  for (int i = 0; i < 1000; ++i) {
    deep += R"({"k":[)";
    spaced += R"({"k": [)";
  }
  deep += "1";
  spaced += "1";
  for (int i = 0; i < 1000; ++i) {
    deep += "]}";
    spaced += "]}";
  }
  std::string zeros = "[";
  for (int i = 0; i < 100000; ++i) zeros += i ? ",0" : "0";
  zeros += "]";
  // Objects with few keys and with many, out of order, keep the last of a key
  // given twice.
  std::string many = "{", few = "{";
  for (int i = 40; i > 0; --i) {
    const std::string member = "\"k" + std::to_string(i % 25) + "\":" + std::to_string(i);
    many += (i == 40 ? "" : ",") + member;
    if (i <= 9) few += (i == 9 ? "" : ",") + member + ",\"k" + std::to_string(i % 3) + "\":0";
  }
  many += "}";
  few += "}";
  for (const auto& doc : {deep, spaced, zeros, many, few}) {
    auto text = TextDoc::Read(doc);
    ASSERT_TRUE(text);
    EXPECT_EQ(GenericText(text->Root()), Encode(ToGeneric(*Parse(doc))));
  }
}

// A list written one element at a time reads and writes as the whole list
// decoded and then written: the same text, the same errors, with generic
// members built or kept as text.
TEST(JsonText, ListWrittenElementByElementIsTheDecodedListWritten) {
  const std::string docs[] = {
      "[]",
      "  [ ]  ",
      "null",
      R"([null,{"a":{"z":1,"y":[2,{"x":3}]},"r":{"b":1,"a":2}},{}])",
      R"([{"items":[{"always":"x","count":4,"map":{"k":5}},{"ALWAYS":"folded","Count":2}],"m":{"n":6},"l":[7,"s"]}])",
      R"([ {"items":[{"text":"<>&\u2028\ud800\u00e9","list":["a"],"null_list":null}]} , {"a":[1,2.50,-0]} ])",
      R"([{"items":[{"always":"one","always":"two","Count":1,"count":2}]},{"a":{"b":1,"b":2}}])",
      // Failures: in a later element, of an element, of the list itself.
      R"([{"l":[1]},{"items":[{"count":"12"}]}])",
      R"([{"l":[1]},{"items":[{"nested":{"name":1}}]}])",
      R"([{},5])",
      R"([[]])",
      R"({"a":1})",
      R"("text")",
      "7",
  };
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc);
    auto text = TextDoc::Read(doc);
    ASSERT_TRUE(text) << text.error().message();
    for (GenericAs generic : {GenericAs::kValue, GenericAs::kEncoded}) {
      std::vector<Holder> decoded;
      Status want = DecodeTextValue(text->Root(), decoded, generic);
      std::string written;
      Writer w(written);
      Status got = WriteDecodedList<Holder>(text->Root(), w, generic);
      ASSERT_EQ(bool(got), bool(want)) << (got ? want.error().message() : got.error().message());
      if (!want) {
        EXPECT_EQ(got.error().message(), want.error().message());
        continue;
      }
      EXPECT_EQ(written, Encode(decoded));
    }
  }
  // No list at all is an empty one.
  std::string written;
  Writer w(written);
  ASSERT_TRUE(WriteDecodedList<Holder>(TextValue{}, w));
  EXPECT_EQ(written, "[]");
}

}  // namespace
}  // namespace dovrin::json
