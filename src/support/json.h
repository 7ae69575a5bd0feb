// JSON reading and writing, and the one record codec.
//
// Records declare their fields once, in a table; one generic encoder and one
// generic decoder serve them all:
//
//   struct Session {
//     std::string ID;
//     std::optional<WorkspaceContext> Context;
//     static constexpr auto JsonFields() {
//       return std::make_tuple(json::F("id", &Session::ID),
//                              json::F("workspace_context", &Session::Context, json::kOmitEmpty));
//     }
//   };
//   std::string text = json::Encode(session);
//   Status st = json::DecodeText(line, session);
//
// Writing rules: compact; record members in declaration order; generic maps
// with keys in ascending byte order (recursively); kOmitEmpty members left out
// when false, zero, empty text, empty or absent list or map, or absent optional
// (nested records and timestamps are always written); an absent list
// (std::optional<std::vector>) is null and an empty one []; <, > and & are
// written as \u003c, \u003e and \u0026; doubles in shortest round-trip form,
// without exponent between 1e-6 and 1e21.
//
// Reading rules: keys match exactly first, then without regard to ASCII letter
// case; unknown keys are ignored; missing or null members leave the member as
// it was; a type mismatch is an error naming the field. Numbers that land in a
// generic value (json::Value, json::Object, json::Array) become doubles;
// RawValue keeps what arrived untouched.
#pragma once

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "support/error.h"
#include "support/time.h"

namespace dovrin::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

enum class Omit { kNever, kEmpty };
inline constexpr Omit kOmitEmpty = Omit::kEmpty;

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  Omit omit;
  std::string_view doc{};  // what the member means to a reader of the JSON schema

  // The same field with a description for the JSON schema:
  //   json::F("limit", &P::Limit, json::kOmitEmpty).Doc("at most 1000")
  constexpr Field Doc(std::string_view text) const {
    Field f = *this;
    f.doc = text;
    return f;
  }
};

// One entry of a record's field table.
template <class T, class M>
constexpr Field<T, M> F(const char* key, M T::*member, Omit omit = Omit::kNever) {
  return Field<T, M>{key, member, omit};
}

// A type with a field table.
template <class T>
concept Record = requires { T::JsonFields(); };

// A JSON value kept exactly as it arrived (integers stay integers); written
// back as it is. A null value counts as absent.
struct RawValue {
  Value v;
  bool Absent() const { return v.is_null(); }
};

class Writer;
struct TextValue;  // support/json_text.h

// A slot for "any JSON value": either a generic value (written with sorted
// keys) or a record already encoded, whose member order is kept. Received
// values are held generically (numbers as doubles). Null counts as absent.
struct Any {
  Value v;
  std::string encoded;  // when non-empty, written as it is (but see received)
  // encoded is JSON text as it was received (GenericAs::kText), not yet an
  // encoding: it is decoded where it is read, and written, should it be
  // written on, in its generic form.
  bool received = false;

  Any() = default;
  Any(Value value) : v(std::move(value)) {}  // NOLINT: implicit on purpose
  Any(Object o) : v(std::move(o)) {}         // NOLINT
  // Holds the encoding of a record (or list, or any encodable value);
  // size_hint, when known, is about the size of that encoding (a large one
  // is then written into one buffer, not a series of doubling ones).
  template <class T>
  static Any Of(const T& x, size_t size_hint = 0);

  // True when nothing was set (a received null also counts as nothing).
  bool Absent() const { return encoded.empty() && v.is_null(); }
  // The content as a value (parses `encoded` when needed).
  Value ToValue() const;
  void WriteJson(Writer& w) const;
  Status ReadJson(const Value& in, std::string_view path);
};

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

// A type with a hand-written codec provides
//   void WriteJson(Writer&) const;  and  Status ReadJson(const Value&, std::string_view path);
class Writer;
template <class T>
concept CustomCodec = requires(const T& t, T& m, Writer& w, const Value& v) {
  t.WriteJson(w);
  { m.ReadJson(v, std::string_view{}) } -> std::same_as<Status>;
};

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

// ---- writing ----

template <class T>
void WriteValue(Writer& w, const T& v);

template <class T>
struct IsVector : std::false_type {};
template <class U>
struct IsVector<std::vector<U>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else if constexpr (requires { v.Absent(); }) {
    return v.Absent();
  } else if constexpr (std::is_same_v<T, Object> || std::is_same_v<T, Array>) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    // An absent list and an empty one are both left out.
    if constexpr (IsVector<typename T::value_type>::value) return !v.has_value() || v->empty();
    return !v.has_value();
  } else if constexpr (IsVector<T>::value) {
    return v.empty();
  } else if constexpr (requires { typename T::key_type; typename T::mapped_type; v.empty(); }) {
    return v.empty();
  } else {
    return false;  // records and timestamps are always written
  }
}

namespace detail {

// ASCII letters compared without regard to case (also over a record's keys
// at compile time).
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The keys of a record's fields, in their order.
template <Record T>
inline constexpr auto kFieldKeys = std::apply(
    [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
    T::JsonFields());

// A record's keys grouped by length, so that a key read is compared only
// with the fields' keys of its length: those are keys[order[k]] for k in
// [from[n], from[n + 1]), n being the length (kLongKey for any longer).
inline constexpr size_t kLongKey = 32;
struct KeyIndex {
  std::span<const std::string_view> keys;
  std::span<const uint8_t> order;
  std::span<const uint8_t> from;
  // Two of the keys differ only in the case of ASCII letters: a member that
  // names one exactly may name the other in another case.
  bool folds_alike = true;
};
template <size_t N>
struct KeyTable {
  std::array<uint8_t, N> order{};
  std::array<uint8_t, kLongKey + 2> from{};
};
template <size_t N>
constexpr KeyTable<N> MakeKeyTable(const std::array<std::string_view, N>& keys) {
  static_assert(N < 256, "a record of this many fields needs a wider key table");
  KeyTable<N> t;
  size_t k = 0;
  for (size_t len = 0; len <= kLongKey; ++len) {
    t.from[len] = static_cast<uint8_t>(k);
    for (size_t i = 0; i < N; ++i) {
      if (std::min(keys[i].size(), kLongKey) == len) t.order[k++] = static_cast<uint8_t>(i);
    }
  }
  t.from[kLongKey + 1] = static_cast<uint8_t>(k);
  return t;
}
template <size_t N>
constexpr bool KeysFoldAlike(const std::array<std::string_view, N>& keys) {
  for (size_t i = 0; i < N; ++i) {
    for (size_t j = i + 1; j < N; ++j) {
      if (EqualFold(keys[i], keys[j])) return true;
    }
  }
  return false;
}
template <Record T>
inline constexpr auto kFieldKeyTable = MakeKeyTable(kFieldKeys<T>);
template <Record T>
inline constexpr bool kFieldKeysFoldAlike = KeysFoldAlike(kFieldKeys<T>);
template <size_t N>
constexpr bool KeysDistinct(const std::array<std::string_view, N>& keys) {
  for (size_t i = 0; i < N; ++i) {
    for (size_t j = i + 1; j < N; ++j) {
      if (keys[i] == keys[j]) return false;
    }
  }
  return true;
}
template <Record T>
constexpr KeyIndex FieldKeyIndex() {
  // (So a key read names at most one field exactly.)
  static_assert(KeysDistinct(kFieldKeys<T>), "two fields of a record have the same key");
  return KeyIndex{kFieldKeys<T>, kFieldKeyTable<T>.order, kFieldKeyTable<T>.from,
                  kFieldKeysFoldAlike<T>};
}

// The end of the run of bytes from s[i] on that Writer::String writes as
// they are (s.size() when it runs to the end).
size_t PlainLength(std::string_view s, size_t i);
// The same without the vector scanner (the fallback, and its reference).
size_t PlainLengthScalar(std::string_view s, size_t i);

// What precedes each field's value when it is written: `,"key":`, the key
// escaped as Writer::String escapes it. Made once per record type.
std::string MemberPrefix(std::string_view key);
template <Record T>
const std::array<std::string, kFieldKeys<T>.size()>& MemberPrefixes() {
  static const auto prefixes = [] {
    std::array<std::string, kFieldKeys<T>.size()> out;
    for (size_t i = 0; i < out.size(); ++i) out[i] = MemberPrefix(kFieldKeys<T>[i]);
    return out;
  }();
  return prefixes;
}

}  // namespace detail

template <Record T>
void WriteRecord(Writer& w, const T& rec) {
  static constexpr auto kFields = T::JsonFields();
  const auto& prefixes = detail::MemberPrefixes<T>();
  std::string& out = w.out();
  out += '{';
  size_t skip = 1;  // the first member written has no comma before it
  size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const std::string& prefix = prefixes[i++];
          const auto& m = rec.*(field.member);
          if (field.omit == Omit::kEmpty && IsEmpty(m)) return;
          out.append(prefix, skip);
          skip = 0;
          WriteValue(w, m);
        };
        (one(f), ...);
      },
      kFields);
  out += '}';
}

template <class T>
void WriteValue(Writer& w, const T& v) {
  if constexpr (CustomCodec<T>) {
    v.WriteJson(w);
  } else if constexpr (Record<T>) {
    WriteRecord(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                       std::is_same_v<T, const char*>) {
    w.String(v);
  } else if constexpr (std::is_pointer_v<T>) {
    // What it points to, written where it lies.
    if (v != nullptr) {
      WriteValue(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (std::is_same_v<T, Time>) {
    w.String(FormatRFC3339(v));
  } else if constexpr (std::is_same_v<T, Value>) {
    w.Generic(v);
  } else if constexpr (std::is_same_v<T, Object> || std::is_same_v<T, Array>) {
    w.Generic(Value(v));
  } else if constexpr (std::is_same_v<T, RawValue>) {
    w.Ordered(v.v);
  } else if constexpr (std::is_same_v<T, TextValue>) {
    // Made generic from its text: what an Any decoded from it writes.
    if (v.Absent()) {
      w.Null();
    } else {
      v.doc->WriteGeneric(v.at, w);
    }
  } else if constexpr (requires { v.has_value(); *v; }) {
    if (v.has_value()) {
      WriteValue(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (requires { typename T::key_type; typename T::mapped_type; }) {
    // std::map<std::string, X>: keys already in byte order.
    std::string& out = w.out();
    out += '{';
    bool first = true;
    for (const auto& [k, x] : v) {
      if (!first) out += ',';
      first = false;
      w.String(k);
      out += ':';
      WriteValue(w, x);
    }
    out += '}';
  } else if constexpr (requires { v.begin(); v.end(); }) {
    std::string& out = w.out();
    out += '[';
    bool first = true;
    for (const auto& x : v) {
      if (!first) out += ',';
      first = false;
      WriteValue(w, x);
    }
    out += ']';
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON encoding");
  }
}

// The compact JSON text of v.
template <class T>
std::string Encode(const T& v) {
  std::string out;
  Writer w(out);
  WriteValue(w, v);
  return out;
}

template <class T>
Any Any::Of(const T& x, size_t size_hint) {
  Any a;
  a.encoded.reserve(size_hint);
  Writer w(a.encoded);
  WriteValue(w, x);  // "null" stays: a value was set, and it is null
  return a;
}

// ---- reading ----
//
// Decoding either copies from a document it only reads (Decode) or takes
// apart one the caller gives up (DecodeTaking, DecodeText): generic members
// (Value, Object, Array, Any, RawValue) are then moved out of it instead of
// copied, which matters for large payloads. Both follow the same reading
// rules and give the same record and the same errors.

// Decodes a parsed value into out; v is only read.
template <class T>
Status Decode(const Value& v, T& out);

// Decodes v into out like Decode, taking what it can out of v; v is left
// valid but unspecified.
template <class T>
Status DecodeTaking(Value&& v, T& out);

// Decodes a parsed object into the record out as Decode decodes it held in a
// value, without making that value (a copy of obj).
template <Record T>
Status DecodeObject(const Object& obj, T& out);

// How decoding from text fills a json::Any member: with the generic value
// built (kValue, what Decode gives), or with the encoding of that value
// written straight from the text (kEncoded): the same bytes when written, at
// no more than the size of the text. For values only passed on, or decoded
// later (a bus envelope's params and result).
// How a member held generically (json::Any) is read from text: parsed into a
// value (kValue); as its generic encoding, sorted keys and numbers as
// doubles, as it would be written (kEncoded); or as the text itself, to be
// decoded once by whoever reads it (kText, Any::received: a bus envelope's
// params and result; written on, should it be, in its generic form).
enum class GenericAs { kValue, kEncoded, kText };

// Decodes JSON text into out like Decode decodes it parsed, the same record
// and the same errors, but without building the values it decodes (see
// support/json_text.h).
template <class T>
Status DecodeText(std::string_view text, T& out, GenericAs generic = GenericAs::kValue);

// The member of obj named key: matched exactly first, then without regard to
// ASCII letter case. nullptr when there is none. Points into obj.
const Value* FindKey(const Object& obj, std::string_view key);

// Convenience: a generic object member as text, or "" when absent / not text.
std::string_view StringAt(const Object& obj, std::string_view key);

}  // namespace dovrin::json

// Documents read where they lie, and the decoder's definitions (through
// support/json_internal.h); it includes this file back, and either header may
// come first.
#include "support/json_text.h"  // IWYU pragma: export
