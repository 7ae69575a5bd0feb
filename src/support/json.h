// The one record codec, over JSON values (support/json_value.h) and text
// read where it lies (support/json_text.h).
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

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "support/error.h"
#include "support/json_text.h"
#include "support/json_value.h"
#include "support/time.h"

namespace dovrin::json {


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


// A type with a hand-written codec provides
//   void WriteJson(Writer&) const;  and  Status ReadJson(const Value&, std::string_view path);
template <class T>
concept CustomCodec = requires(const T& t, T& m, Writer& w, const Value& v) {
  t.WriteJson(w);
  { m.ReadJson(v, std::string_view{}) } -> std::same_as<Status>;
};


// ---- writing ----

template <class T>
void WriteValue(Writer& w, const T& v);

// Writes a record: its members in declaration order, under the writing rules
// above.
template <Record T>
void WriteRecord(Writer& w, const T& rec);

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

// Decodes v into out, following the rules of Decode (the same record, the
// same errors), without building the values it decodes: only members held
// generically (Value, Object, Array, RawValue, Any with kValue) and types with
// their own codec are built, each from its own span. A TextValue member takes
// the span of its value. An absent v leaves out as it is.
template <class T>
Status DecodeTextValue(const TextValue& v, T& out, GenericAs generic = GenericAs::kValue);

// Writes what decoding v into a std::vector<T> (DecodeTextValue) and writing
// that list would write, with the same errors, but decodes and writes one
// element at a time: a long list is never held as records, only as the text
// it came from and the text it becomes. On failure w holds a part of a list.
template <class T>
Status WriteDecodedList(const TextValue& v, Writer& w, GenericAs generic = GenericAs::kValue);

// The member of obj named key: matched exactly first, then without regard to
// ASCII letter case. nullptr when there is none. Points into obj.
const Value* FindKey(const Object& obj, std::string_view key);

// Convenience: a generic object member as text, or "" when absent / not text.
std::string_view StringAt(const Object& obj, std::string_view key);

}  // namespace dovrin::json

// The definitions of the writing and decoding templates.
#include "support/json_internal.h"  // IWYU pragma: export
