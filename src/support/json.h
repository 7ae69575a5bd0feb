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

#include <cstdint>
#include <map>
#include <optional>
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

// A slot for "any JSON value": either a generic value (written with sorted
// keys) or a record already encoded, whose member order is kept. Received
// values are held generically (numbers as doubles). Null counts as absent.
struct Any {
  Value v;
  std::string encoded;  // when non-empty, written as it is

  Any() = default;
  Any(Value value) : v(std::move(value)) {}  // NOLINT: implicit on purpose
  Any(Object o) : v(std::move(o)) {}         // NOLINT
  // Holds the encoding of a record (or list, or any encodable value).
  template <class T>
  static Any Of(const T& x);

  // True when nothing was set (a received null also counts as nothing).
  bool Absent() const { return encoded.empty() && v.is_null(); }
  // The content as a value (parses `encoded` when needed).
  Value ToValue() const;
  void WriteJson(Writer& w) const;
  Status ReadJson(const Value& in, std::string_view path);
};

// Parses JSON text. Doubles are read exactly (shortest round trip); a number
// beyond the range of a double is an error ("exponent overflow"), as it has
// no value to hold.
Result<Value> Parse(std::string_view text);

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
  // A value as it is, keeping the key order it has.
  void Ordered(const Value& v);
  void Raw(std::string_view text) { out_ += text; }
  std::string& out() { return out_; }

 private:
  std::string& out_;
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

template <Record T>
void WriteRecord(Writer& w, const T& rec) {
  static constexpr auto kFields = T::JsonFields();
  std::string& out = w.out();
  out += '{';
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const auto& m = rec.*(field.member);
          if (field.omit == Omit::kEmpty && IsEmpty(m)) return;
          if (!first) out += ',';
          first = false;
          w.String(field.key);
          out += ':';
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
  } else if constexpr (std::is_same_v<T, Time>) {
    w.String(FormatRFC3339(v));
  } else if constexpr (std::is_same_v<T, Value>) {
    w.Generic(v);
  } else if constexpr (std::is_same_v<T, Object> || std::is_same_v<T, Array>) {
    w.Generic(Value(v));
  } else if constexpr (std::is_same_v<T, RawValue>) {
    w.Ordered(v.v);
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
Any Any::Of(const T& x) {
  Any a;
  a.encoded = Encode(x);  // "null" stays: a value was set, and it is null
  return a;
}

// ---- reading ----

// "json: cannot unmarshal <kind> into field <path> of type <type>".
Error TypeError(const Value& got, std::string_view path, std::string_view type);
const Value* FindKey(const Object& obj, std::string_view key);
// As FindKey, trying first the member at `hint` (then advancing it): records
// usually arrive with their members in the order they are read.
const Value* FindKeyFrom(const Object& obj, std::string_view key, size_t& hint);

template <class T>
Status ReadValue(const Value& v, T& out, std::string_view path);

// The path of a member ("parent.key") for error messages, built without a
// heap allocation in the common case: decoding reads many members.
class FieldPath {
 public:
  FieldPath(std::string_view parent, std::string_view key);
  FieldPath(const FieldPath&) = delete;
  FieldPath& operator=(const FieldPath&) = delete;
  std::string_view view() const { return view_; }

 private:
  char buf_[96];
  std::string heap_;
  std::string_view view_;
};

template <Record T>
Status ReadRecord(const Value& v, T& rec, std::string_view path) {
  static constexpr auto kFields = T::JsonFields();
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Fail(TypeError(v, path, "object"));
  const Object& obj = v.get_object();
  Status st = Ok();
  size_t hint = 0;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          if (!st) return;
          const Value* m = FindKeyFrom(obj, field.key, hint);
          if (m == nullptr || m->is_null()) return;
          FieldPath sub(path, field.key);
          st = ReadValue(*m, rec.*(field.member), sub.view());
        };
        (one(f), ...);
      },
      kFields);
  return st;
}

Status ReadInt(const Value& v, int64_t& out, int64_t lo, int64_t hi, std::string_view path,
               std::string_view type);
Status ReadUint(const Value& v, uint64_t& out, std::string_view path);

template <class T>
Status ReadValue(const Value& v, T& out, std::string_view path) {
  if constexpr (CustomCodec<T>) {
    return out.ReadJson(v, path);
  } else if constexpr (Record<T>) {
    return ReadRecord(v, out, path);
  } else if constexpr (std::is_same_v<T, RawValue>) {
    out.v = v;
    return Ok();
  } else if constexpr (std::is_same_v<T, Value>) {
    out = ToGeneric(v);
    return Ok();
  } else if (v.is_null()) {
    if constexpr (requires { out.reset(); }) out.reset();
    return Ok();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) return Fail(TypeError(v, path, "bool"));
    out = v.get_bool();
    return Ok();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_double()) out = static_cast<T>(v.get_double());
    else if (v.is_int64()) out = static_cast<T>(v.get_int64());
    else if (v.is_uint64()) out = static_cast<T>(v.get_uint64());
    else return Fail(TypeError(v, path, "float64"));
    return Ok();
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t x = 0;
    auto st = ReadInt(v, x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), path,
                      sizeof(T) == 8 ? "int64" : "int");
    if (st) out = static_cast<T>(x);
    return st;
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t x = 0;
    auto st = ReadUint(v, x, path);
    if (st) out = static_cast<T>(x);
    return st;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return Fail(TypeError(v, path, "string"));
    out.assign(v.get_string().data(), v.get_string().size());
    return Ok();
  } else if constexpr (std::is_same_v<T, Time>) {
    if (!v.is_string()) return Fail(TypeError(v, path, "time"));
    auto t = ParseRFC3339(std::string_view(v.get_string().data(), v.get_string().size()));
    if (!t) return Fail(t.error());
    out = *t;
    return Ok();
  } else if constexpr (std::is_same_v<T, Object>) {
    if (!v.is_object()) return Fail(TypeError(v, path, "map"));
    out = ToGeneric(v).get_object();
    return Ok();
  } else if constexpr (std::is_same_v<T, Array>) {
    if (!v.is_array()) return Fail(TypeError(v, path, "array"));
    out = ToGeneric(v).get_array();
    return Ok();
  } else if constexpr (requires { out.has_value(); out.emplace(); }) {
    out.emplace();
    return ReadValue(v, *out, path);
  } else if constexpr (requires { typename T::key_type; typename T::mapped_type; }) {
    if (!v.is_object()) return Fail(TypeError(v, path, "map"));
    out.clear();
    for (const auto& kv : v.get_object()) {
      std::string key(kv.key());
      typename T::mapped_type x{};
      auto st = ReadValue(kv.value(), x, std::string(path) + "." + key);
      if (!st) return st;
      out.emplace(std::move(key), std::move(x));
    }
    return Ok();
  } else if constexpr (requires { out.push_back(std::declval<typename T::value_type>()); }) {
    if (!v.is_array()) return Fail(TypeError(v, path, "array"));
    out.clear();
    const Array& a = v.get_array();
    out.reserve(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
      typename T::value_type x{};
      auto st = ReadValue(a[i], x, path);
      if (!st) return st;
      out.push_back(std::move(x));
    }
    return Ok();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON decoding");
  }
}

// Decodes a parsed value into out (see the reading rules above).
template <class T>
Status Decode(const Value& v, T& out) {
  return ReadValue(v, out, "");
}

// ---- reading by taking ----
//
// The same reading rules, for a parsed document that is no longer needed:
// generic members (Value, Object, Array, Any, RawValue) are moved out of it
// instead of copied, which matters for large payloads.

// Turns every number inside v into a double, in place: v then holds what
// ToGeneric(v) would have copied.
void MakeGeneric(Value& v);

template <class T>
Status TakeValue(Value& v, T& out, std::string_view path);

template <Record T>
Status TakeRecord(Value& v, T& rec, std::string_view path) {
  static constexpr auto kFields = T::JsonFields();
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Fail(TypeError(v, path, "object"));
  Object& obj = v.get_object();
  Status st = Ok();
  size_t hint = 0;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          if (!st) return;
          // FindKeyFrom only looks; the object is ours to change.
          Value* m = const_cast<Value*>(FindKeyFrom(obj, field.key, hint));
          if (m == nullptr || m->is_null()) return;
          FieldPath sub(path, field.key);
          st = TakeValue(*m, rec.*(field.member), sub.view());
        };
        (one(f), ...);
      },
      kFields);
  return st;
}

template <class T>
Status TakeValue(Value& v, T& out, std::string_view path) {
  if constexpr (std::is_same_v<T, Any>) {
    out.encoded.clear();
    MakeGeneric(v);
    out.v = std::move(v);
    return Ok();
  } else if constexpr (CustomCodec<T>) {
    return out.ReadJson(v, path);
  } else if constexpr (Record<T>) {
    return TakeRecord(v, out, path);
  } else if constexpr (std::is_same_v<T, RawValue>) {
    out.v = std::move(v);
    return Ok();
  } else if constexpr (std::is_same_v<T, Value>) {
    MakeGeneric(v);
    out = std::move(v);
    return Ok();
  } else if constexpr (std::is_same_v<T, Object>) {
    if (v.is_null()) return Ok();
    if (!v.is_object()) return Fail(TypeError(v, path, "map"));
    MakeGeneric(v);
    out = std::move(v.get_object());
    return Ok();
  } else if constexpr (std::is_same_v<T, Array>) {
    if (v.is_null()) return Ok();
    if (!v.is_array()) return Fail(TypeError(v, path, "array"));
    MakeGeneric(v);
    out = std::move(v.get_array());
    return Ok();
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return Ok();
    }
    out.emplace();
    return TakeValue(v, *out, path);
  } else if constexpr (IsVector<T>::value) {
    if (v.is_null()) return Ok();
    if (!v.is_array()) return Fail(TypeError(v, path, "array"));
    out.clear();
    Array& a = v.get_array();
    out.reserve(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
      typename T::value_type x{};
      auto st = TakeValue(a[i], x, path);
      if (!st) return st;
      out.push_back(std::move(x));
    }
    return Ok();
  } else {
    return ReadValue(v, out, path);
  }
}

// Decodes v into out like Decode, taking what it can out of v; v is left
// valid but unspecified.
template <class T>
Status DecodeTaking(Value&& v, T& out) {
  Value& doc = v;
  return TakeValue(doc, out, "");
}

// Parses text and decodes it into out.
template <class T>
Status DecodeText(std::string_view text, T& out) {
  auto v = Parse(text);
  if (!v) return Fail(v.error());
  return DecodeTaking(std::move(*v), out);
}

// Convenience: a generic object member as text, or "" when absent / not text.
std::string_view StringAt(const Object& obj, std::string_view key);

}  // namespace dovrin::json
