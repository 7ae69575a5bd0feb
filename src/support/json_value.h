// JSON values: parsing text into them and writing text.
//
// The ground floor of the JSON layer. Parse reads text into a Boost.JSON
// value exactly (integers stay integers, doubles round-trip), and Writer
// appends compact text under the one set of writing rules (see
// support/json.h): strings escaped as Go escapes them, generic objects with
// their keys in byte order, doubles in shortest round-trip form. Documents
// read where they lie (support/json_text.h) and the record codec
// (support/json.h) both stand on it.
//
//   auto v = json::Parse(R"({"b":1,"a":[true]})");
//   std::string out;
//   json::Writer(out).Generic(*v);  // {"a":[true],"b":1}
#pragma once

#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace dovrin::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

// How Parse reads a number beyond the range of a double (1e400, or an
// integer of a thousand digits): it has no value to hold, and read as
// infinity it would be written back as null.
enum class OutOfRange {
  kFail,  // the parse fails ("exponent overflow")
  // The number is read as NaN, which no JSON text spells, so FindOutOfRange
  // tells it from every number that arrived. The writer would write it as
  // null: a caller that asks for this refuses such a value before using it.
  kMark,
};

// Parses JSON text. Doubles are read exactly (shortest round trip). A lone
// UTF-16 surrogate escape ("\ud800") is read as U+FFFD, and a number with an
// exponent of ten digits or more as what it is: out of range, or zero.
// With kMark, *marked (when given) tells whether any number was marked, so
// that FindOutOfRange need only look when one was.
Result<Value> Parse(std::string_view text, OutOfRange out_of_range = OutOfRange::kFail,
                    bool* marked = nullptr);

// Where in v Parse marked the first number out of range: the member path
// ("limit", "items.2.size"; "" for v itself), or none when there is none.
std::optional<std::string> FindOutOfRange(const Value& v);

// A copy of v in which every number is a double, as generic values hold them.
Value ToGeneric(const Value& v);

// Appends JSON text to a string. Not thread-safe; cheap to make.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void Null() { out_ += "null"; }
  void Bool(bool b) { out_ += b ? "true" : "false"; }
  void Int(int64_t i);
  void Uint(uint64_t u);
  void Double(double d);
  void String(std::string_view s);
  // A generic value: object keys sorted by bytes at every level.
  void Generic(const Value& v);
  // A generic object, as Generic writes it (without copying it into a Value).
  void GenericObject(const Object& o);
  // Generic values written from now on are indented by this many spaces a
  // level, one member or element a line (0: compact, the default).
  void SetIndent(int spaces) { indent_ = spaces; }
  // A value as it is, keeping the key order it has.
  void Ordered(const Value& v);
  void Raw(std::string_view text) { out_ += text; }
  std::string& out() { return out_; }

 private:
  void breakLine();

  std::string& out_;
  int indent_ = 0;
  int depth_ = 0;
};

namespace detail {

// The end of the run of bytes from s[i] on that Writer::String writes as
// they are (s.size() when it runs to the end).
size_t PlainLength(std::string_view s, size_t i);
// The same without the vector scanner (the fallback, and its reference).
size_t PlainLengthScalar(std::string_view s, size_t i);

// Checks text as Parse reads it, building nothing; the repaired copy of
// text when Boost refused it as it was (see Parse).
Result<std::optional<std::string>> Check(std::string_view text, OutOfRange out_of_range,
                                         bool* marked);

// "json: number out of range in field <path>" ("json: number out of range" at
// the top level): what reading a number Parse marked gives.
Error OutOfRangeError(std::string_view path);

}  // namespace detail

}  // namespace dovrin::json
