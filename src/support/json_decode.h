// The record decoder behind json::Decode, json::DecodeTaking and
// json::DecodeText. Include support/json.h, not this file.
//
// One ladder of reading rules serves both ways of decoding. It is templated
// on the constness of its input: given a `const Value` it copies what it
// keeps; given a `Value` (a document its caller gave up) it moves generic
// members out of it instead. Which keys match, what null does and which
// errors arise is the same code either way, so copying and taking cannot
// drift apart; only GenericOf and MoveIfTaking look at the constness.
#pragma once

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <cmath>

#include "support/json.h"

namespace dovrin::json {
namespace detail {

// "json: cannot unmarshal <kind> into field <path> of type <type>" (or "into
// value of type <type>" at the top level).
Error TypeError(const Value& got, std::string_view path, std::string_view type);

// A number Parse marked as beyond the range of a double (OutOfRange::kMark):
// no field can hold it, and it fails the field that reads it, only that one.
inline bool MarkedOutOfRange(const Value& v) { return v.is_double() && std::isnan(v.get_double()); }
// "json: number out of range in field <path>" ("json: number out of range" at
// the top level).
Error OutOfRangeError(std::string_view path);

// As FindKey, trying first the member at `hint` (then advancing it): records
// usually arrive with their members in the order they are read.
const Value* FindKeyFrom(const Object& obj, std::string_view key, size_t& hint);
// The same for an object the decoder may take apart.
inline Value* FindKeyFrom(Object& obj, std::string_view key, size_t& hint) {
  return const_cast<Value*>(FindKeyFrom(std::as_const(obj), key, hint));
}

// The path of a member ("parent.key") for error messages, built without a
// heap allocation in the common case: decoding reads many members.
class FieldPath {
 public:
  // A top-level field's path is its key: no copy (most fields decoded).
  FieldPath(std::string_view parent, std::string_view key) {
    if (parent.empty()) {
      view_ = key;
    } else {
      join(parent, key);
    }
  }
  FieldPath(const FieldPath&) = delete;
  FieldPath& operator=(const FieldPath&) = delete;
  std::string_view view() const { return view_; }

 private:
  void join(std::string_view parent, std::string_view key);
  char buf_[96];
  std::string heap_;
  std::string_view view_;
};

// A JSON number into an integer of the given range; whole doubles count.
Status ReadInt(const Value& v, int64_t& out, int64_t lo, int64_t hi, std::string_view path,
               std::string_view type);
Status ReadUint(const Value& v, uint64_t& out, std::string_view path);

// Checks text as Parse reads it, building nothing; the repaired copy of
// text when Boost refused it as it was (see Parse).
Result<std::optional<std::string>> Check(std::string_view text, OutOfRange out_of_range,
                                         bool* marked);

// The UTF-16 unit of the escape "\uXXXX" at text[i], or -1 when there is none.
int EscapedUnit(std::string_view text, size_t i);

// Turns every number inside v into a double, in place: v then holds what
// ToGeneric(v) would have copied.
void MakeGeneric(Value& v);

// What the decoder reads from: `const Value` when copying, `Value` when taking.
template <class In>
concept Input = std::is_same_v<std::remove_const_t<In>, Value>;

template <Input In>
inline constexpr bool kTakes = !std::is_const_v<In>;

// The generic form of v (every number a double): a copy, or, when taking, v
// itself converted in place and moved out.
template <Input In>
Value GenericOf(In& v) {
  if constexpr (kTakes<In>) {
    MakeGeneric(v);
    return std::move(v);
  } else {
    return ToGeneric(v);
  }
}

// v as it is: moved out when taking, copied otherwise.
template <Input In>
decltype(auto) MoveIfTaking(In& v) {
  if constexpr (kTakes<In>) {
    return std::move(v);
  } else {
    return std::as_const(v);
  }
}

template <Input In, class T>
Status DecodeValue(In& v, T& out, std::string_view path);

// Members are matched as FindKey does; unknown keys are ignored; a missing or
// null member leaves its field as it was; the first failing member ends it.
// (Obj is Object when taking, const Object otherwise.)
template <class Obj, Record T>
Status DecodeMembers(Obj& obj, T& rec, std::string_view path) {
  static constexpr auto kFields = T::JsonFields();
  Status st = Ok();
  size_t hint = 0;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          if (!st) return;
          auto* m = FindKeyFrom(obj, field.key, hint);
          if (m == nullptr || m->is_null()) return;
          FieldPath sub(path, field.key);
          st = DecodeValue(*m, rec.*(field.member), sub.view());
        };
        (one(f), ...);
      },
      kFields);
  return st;
}

template <Input In, Record T>
Status DecodeRecord(In& v, T& rec, std::string_view path) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Fail(TypeError(v, path, "object"));
  return DecodeMembers(v.get_object(), rec, path);
}

// The order of the rungs matters: the generic holders (Any, RawValue, Value),
// custom codecs and records see a null themselves; below them a null resets an
// optional and leaves anything else as it was.
template <Input In, class T>
Status DecodeValue(In& v, T& out, std::string_view path) {
  if constexpr (std::is_same_v<T, Any>) {
    out.encoded.clear();
    out.received = false;
    out.v = GenericOf(v);
    return Ok();
  } else if constexpr (CustomCodec<T>) {
    return out.ReadJson(std::as_const(v), path);
  } else if constexpr (Record<T>) {
    return DecodeRecord(v, out, path);
  } else if constexpr (std::is_same_v<T, RawValue>) {
    out.v = MoveIfTaking(v);
    return Ok();
  } else if constexpr (std::is_same_v<T, Value>) {
    out = GenericOf(v);
    return Ok();
  } else if (v.is_null()) {
    if constexpr (requires { out.reset(); }) out.reset();
    return Ok();
  } else if (MarkedOutOfRange(v)) {
    return Fail(OutOfRangeError(path));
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
    out = std::move(GenericOf(v).get_object());
    return Ok();
  } else if constexpr (std::is_same_v<T, Array>) {
    if (!v.is_array()) return Fail(TypeError(v, path, "array"));
    out = std::move(GenericOf(v).get_array());
    return Ok();
  } else if constexpr (requires { out.has_value(); out.emplace(); }) {
    out.emplace();
    return DecodeValue(v, *out, path);
  } else if constexpr (requires { typename T::key_type; typename T::mapped_type; }) {
    if (!v.is_object()) return Fail(TypeError(v, path, "map"));
    out.clear();
    for (auto& kv : v.get_object()) {
      std::string key(kv.key());
      typename T::mapped_type x{};
      auto st = DecodeValue(kv.value(), x, std::string(path) + "." + key);
      if (!st) return st;
      out.emplace(std::move(key), std::move(x));
    }
    return Ok();
  } else if constexpr (requires { out.push_back(std::declval<typename T::value_type>()); }) {
    if (!v.is_array()) return Fail(TypeError(v, path, "array"));
    out.clear();
    auto& a = v.get_array();
    out.reserve(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
      typename T::value_type x{};
      auto st = DecodeValue(a[i], x, path);
      if (!st) return st;
      out.push_back(std::move(x));
    }
    return Ok();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON decoding");
  }
}

}  // namespace detail

template <class T>
Status Decode(const Value& v, T& out) {
  return detail::DecodeValue(v, out, "");
}

template <class T>
Status DecodeTaking(Value&& v, T& out) {
  Value& doc = v;
  return detail::DecodeValue(doc, out, "");
}

template <Record T>
Status DecodeObject(const Object& obj, T& out) {
  return detail::DecodeMembers(obj, out, "");
}

}  // namespace dovrin::json
