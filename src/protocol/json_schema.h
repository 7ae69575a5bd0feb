// JSON Schema (draft 2020-12) of what the record codec writes and reads.
//
// The schema of a type follows from the same field tables the codec uses, so
// a field added to a record is in its schema too:
//
//   json::SchemaSet set;
//   json::Value result = set.Of<Session>(json::SchemaDirection::kWritten);
//   // {"$ref":"#/$defs/Session"}; set.Defs() holds "Session" itself
//
// Records become named definitions, referred to by "$ref". The name is the
// type's own (without namespaces and template arguments); a second type of the
// same name gets a number.
//
// Direction: what the codec writes (kWritten) and what it accepts (kRead)
// differ, and a definition states one of them:
// - written: members without kOmitEmpty are always there ("required"); an
//   optional member that is not omitted may be null;
// - read: no member is required and any may be null (missing or null members
//   leave the member as it was).
// Descriptions: a record's `static constexpr std::string_view kJsonDoc` and
// its fields' Doc texts become the definitions' "description".
// Unknown members are allowed both ways: readers ignore them, and a record
// the host wrote may be passed on with members of the host's own.
// A record used both ways gets two definitions; the read one is named with
// the suffix "Input" when the written one took the name first.
#pragma once

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <utility>

#include "support/json.h"

namespace dovrin::json {

enum class SchemaDirection { kWritten, kRead };

class SchemaSet {
 public:
  // The schema of T, with T's records added to Defs() as needed.
  template <class T>
  Value Of(SchemaDirection dir);

  // Every definition made so far, by name.
  const std::map<std::string, Value>& Defs() const { return defs_; }

  // Names T's definitions `name` instead of the type's own name.
  template <class T>
  void Alias(std::string name) {
    aliases_[std::type_index(typeid(T))] = std::move(name);
  }

  // Texts that describe records and their members, as "Record" or
  // "Record.key"; put into the definitions made afterwards. A record's own
  // texts (its kJsonDoc and its fields' Doc) are used where none is set here.
  void SetDescriptions(std::map<std::string, std::string> texts) { texts_ = std::move(texts); }

 private:
  template <Record T>
  Value refTo(SchemaDirection dir);
  std::string nameFor(const std::type_index& type, std::string base, SchemaDirection dir);
  void describe(const std::string& key, std::string_view own, Object& schema) const;

  std::map<std::pair<std::type_index, SchemaDirection>, std::string> names_;
  std::map<std::string, Value> defs_;
  std::map<std::string, std::string> texts_;
  std::map<std::type_index, std::string> aliases_;
};

namespace schema_internal {

// "dovrin::protocol::BasicRequest<json::RawValue>" -> "BasicRequest".
std::string ShortTypeName(const std::type_info& type);

template <class T>
struct IsMap : std::false_type {};
template <class V>
struct IsMap<std::map<std::string, V>> : std::true_type {};

// schema, or null: {"type":["string","null"]} for a plain type, anyOf for
// the rest.
inline Value Nullable(Value schema) {
  Object& o = schema.as_object();
  if (auto* type = o.if_contains("type"); type != nullptr && type->is_string()) {
    *type = Array{*type, "null"};
    return schema;
  }
  if (o.empty()) return schema;  // any value, null included
  return Object{{"anyOf", Array{std::move(schema), Object{{"type", "null"}}}}};
}

}  // namespace schema_internal

template <class T>
Value SchemaSet::Of(SchemaDirection dir) {
  using schema_internal::Nullable;
  if constexpr (Record<T>) {
    return refTo<T>(dir);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Object{{"type", "boolean"}};
  } else if constexpr (std::is_floating_point_v<T>) {
    return Object{{"type", "number"}};
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Object{{"type", "integer"}};
  } else if constexpr (std::is_integral_v<T>) {
    return Object{{"type", "integer"}, {"minimum", 0}};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Object{{"type", "string"}};
  } else if constexpr (std::is_same_v<T, Time>) {
    return Object{{"type", "string"}, {"format", "date-time"}};
  } else if constexpr (std::is_same_v<T, Object>) {
    return Object{{"type", "object"}};
  } else if constexpr (std::is_same_v<T, Array>) {
    return Object{{"type", "array"}};
  } else if constexpr (std::is_same_v<T, Value> || std::is_same_v<T, Any> ||
                       std::is_same_v<T, RawValue>) {
    return Object{};  // any JSON value
  } else if constexpr (IsOptional<T>::value) {
    return Nullable(Of<typename T::value_type>(dir));
  } else if constexpr (schema_internal::IsMap<T>::value) {
    return Object{{"type", "object"}, {"additionalProperties", Of<typename T::mapped_type>(dir)}};
  } else if constexpr (IsVector<T>::value) {
    return Object{{"type", "array"}, {"items", Of<typename T::value_type>(dir)}};
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON schema");
  }
}

template <Record T>
Value SchemaSet::refTo(SchemaDirection dir) {
  const std::type_index type(typeid(T));
  auto known = names_.find({type, dir});
  if (known != names_.end()) return Object{{"$ref", "#/$defs/" + known->second}};
  const std::string base =
      aliases_.count(type) != 0 ? aliases_.at(type) : schema_internal::ShortTypeName(typeid(T));
  const std::string name = nameFor(type, base, dir);
  Value ref = Object{{"$ref", "#/$defs/" + name}};
  defs_[name] = nullptr;  // taken before the members, which may refer back to it

  Object properties;
  Array required;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          using M = std::remove_cvref_t<decltype(std::declval<T>().*(field.member))>;
          Value s;
          if constexpr (IsOptional<M>::value) {
            // Written, an omitted optional is left out rather than null.
            s = dir == SchemaDirection::kWritten && field.omit == Omit::kEmpty
                    ? Of<typename M::value_type>(dir)
                    : Of<M>(dir);
          } else {
            s = Of<M>(dir);
            if (dir == SchemaDirection::kRead) s = schema_internal::Nullable(std::move(s));
          }
          if (dir == SchemaDirection::kWritten && field.omit == Omit::kNever) {
            required.emplace_back(field.key);
          }
          Object& so = s.as_object();
          describe(base + "." + std::string(field.key), field.doc, so);
          properties[field.key] = std::move(s);
        };
        (one(f), ...);
      },
      T::JsonFields());

  Object def{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) def["required"] = std::move(required);
  if constexpr (requires { T::kJsonDoc; }) {
    describe(base, T::kJsonDoc, def);
  } else {
    describe(base, {}, def);
  }
  defs_[name] = std::move(def);
  return ref;
}

}  // namespace dovrin::json
