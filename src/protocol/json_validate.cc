/*
 * Resolves JSON Pointers and checks a value against a schema by walking both together. Validate
 * turns `where` into a pointer, finds the schema with FindPointer and hands it to a Checker, whose
 * Check calls itself for members, items, alternatives and "$ref" targets. An empty Outcome means a
 * match; otherwise the first Mismatch found travels back up, except that anyOf, oneOf and not
 * weigh the outcomes of their subschemas. A Mismatch flagged schema_error blames the schema rather
 * than the value, and passes straight through every level so that a broken schema is not taken for
 * a plain non-match.
 */
#include "protocol/json_validate.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "support/text.h"
#include "support/time.h"

namespace dovrin::json {

// Walks one token per round, from the root down. An empty pointer (or just "#") never enters the
// loop and yields the document itself.
const Value* FindPointer(const Value& document, std::string_view pointer) {
  if (!pointer.empty() && pointer.front() == '#') pointer.remove_prefix(1);
  const Value* at = &document;
  while (!pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    size_t end = pointer.find('/');
    std::string_view raw = pointer.substr(0, end);
    // The rest keeps its leading '/', which the next round demands. So "/a/" gives the token "a"
    // and then an empty token, which looks up the member with the empty key.
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
    std::string token;
    // Unescapes in a single pass, so that "~01" becomes "~1" and is not unescaped again into "/".
    // A '~' before anything else is kept as it is.
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token += raw[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        token += raw[i];
      }
    }
    if (at->is_object()) {
      at = at->as_object().if_contains(token);
    } else if (at->is_array()) {
      const bool digits = !token.empty() && std::all_of(token.begin(), token.end(), [](char c) {
        return c >= '0' && c <= '9';
      });
      // Array indexes are plain decimals: "0" and "12" pass, "01" and "-" do not. The limit of
      // nine digits keeps stoul from throwing on overflow.
      if (!digits || (token.size() > 1 && token[0] == '0') || token.size() > 9) return nullptr;
      size_t i = std::stoul(token);
      at = i < at->as_array().size() ? &at->as_array()[i] : nullptr;
    } else {
      return nullptr;
    }
    if (at == nullptr) return nullptr;
  }
  return at;
}

namespace {

// Standard validation keywords the checker does not implement; a schema using
// one is refused rather than half checked.
constexpr std::string_view kUnsupported[] = {
    "pattern",          "patternProperties", "propertyNames",         "prefixItems",
    "contains",         "minContains",       "maxContains",           "uniqueItems",
    "if",               "then",              "else",                  "dependentRequired",
    "dependentSchemas", "multipleOf",        "minProperties",         "maxProperties",
    "$dynamicRef",      "$recursiveRef",     "unevaluatedProperties", "unevaluatedItems",
};

// Deeper than this, a chain of "$ref"s is taken for a loop.
constexpr int kMaxDepth = 256;

struct Mismatch {
  std::string path;  // from the value checked to the offending one
  // Ready to print, without the location; Validate puts the path in front.
  std::string what;
  // For a value of the wrong type: the types the schema wanted. anyOf merges
  // these when every alternative failed on the type alone.
  std::vector<std::string> expected;
  // Set when the schema itself is at fault. Such a result must end the check, since anyOf and not
  // would otherwise treat it as an ordinary non-match.
  bool schema_error = false;
};
using Outcome = std::optional<Mismatch>;

// All three numeric kinds read as "number", so 2.5 against "integer" is reported as "expected
// integer, got number".
std::string KindOf(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

// Empty for anything but a number, which callers also use as the test for one.
std::optional<double> NumberOf(const Value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  return std::nullopt;
}

bool IsInteger(const Value& v) {
  if (v.is_int64() || v.is_uint64()) return true;
  // An infinity equals its own trunc, so it has to be ruled out by isfinite. 2.0 passes and 2.5
  // does not.
  return v.is_double() && std::isfinite(v.get_double()) &&
         std::trunc(v.get_double()) == v.get_double();
}

// "integer" needs its own branch because KindOf never returns it. A type name that is not known
// here matches no value.
bool TypeMatches(std::string_view type, const Value& v) {
  if (type == "integer") return IsInteger(v);
  if (type == "number") return NumberOf(v).has_value();
  return KindOf(v) == type;
}

// JSON equality: numbers by value (1 == 1.0), objects regardless of order.
bool SameJSON(const Value& a, const Value& b) {
  auto na = NumberOf(a), nb = NumberOf(b);
  if (na || nb) {
    // Only one side is a number, so they differ.
    if (!na || !nb) return false;
    if (a.is_double() || b.is_double()) return *na == *nb;
    return a == b;  // integers: exact, beyond a double's precision too
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const Array &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!SameJSON(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const Object &x = a.get_object(), &y = b.get_object();
    // Keys are unique within an object, so equal sizes plus every key of x found in y mean that
    // both have the same keys.
    if (x.size() != y.size()) return false;
    for (const auto& kv : x) {
      const Value* other = y.if_contains(kv.key());
      if (other == nullptr || !SameJSON(kv.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

// A value as a message shows it: compact JSON, clipped.
std::string Shown(const Value& v) {
  std::string out;
  Writer w(out);
  w.Generic(v);
  // Up to 60 code points are shown whole; from 61 on, 59 are kept and the ellipsis makes it 60
  // again.
  if (RuneCount(out) <= 60) return out;
  return std::string(FirstRunes(out, 59)) + "…";
}

// One path step: "limit" gives ".limit", while "a.b" gives ["a.b"], so a dot inside a key can't be
// mistaken for a step. The empty key is quoted too.
std::string Member(std::string_view key) {
  const bool plain = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  if (plain) return "." + std::string(key);
  return "[" + Quote(key) + "]";
}

std::string Join(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += sep;
    out += w;
  }
  return out;
}

Mismatch Wrong(std::string path, std::string what, std::vector<std::string> expected = {}) {
  Mismatch m;
  m.path = std::move(path);
  m.what = std::move(what);
  m.expected = std::move(expected);
  return m;
}

// Leaves the path empty, because the place in the value says nothing about a fault in the schema.
Mismatch SchemaError(std::string what) {
  Mismatch m;
  m.what = std::move(what);
  m.schema_error = true;
  return m;
}

class Checker {
 public:
  explicit Checker(const Value& doc) : doc_(doc) {}

  // Returns the first failure, so the order of the steps below decides which message a value with
  // several faults gets. Every nested call adds one to depth, be it for a "$ref", a member, an
  // item or an alternative.
  Outcome Check(const Value& schema, const Value& v, const std::string& path, int depth) {
    if (depth > kMaxDepth) return SchemaError("$ref nesting too deep (a loop?)");
    if (schema.is_bool()) {
      if (schema.get_bool()) return std::nullopt;
      return Wrong(path, "no value is allowed here");
    }
    if (!schema.is_object()) return SchemaError("a schema must be an object or a boolean");
    const Object& s = schema.get_object();
    // Comes before any keyword is applied, so this schema is refused even if v would have failed
    // on its type anyway.
    for (std::string_view k : kUnsupported) {
      if (s.contains(k)) return SchemaError(fmt::format("unsupported keyword {}", Quote(k)));
    }

    // A match of the target does not end the check: keywords beside "$ref" apply as well.
    if (const Value* ref = s.if_contains("$ref")) {
      if (auto o = checkRef(*ref, v, path, depth)) return o;
    }
    if (const Value* type = s.if_contains("type")) {
      std::vector<std::string> names;
      if (type->is_string()) {
        names.emplace_back(type->get_string());
      } else if (type->is_array()) {
        for (const Value& t : type->get_array()) {
          if (!t.is_string()) return SchemaError("\"type\" must name types");
          names.emplace_back(t.get_string());
        }
      } else {
        return SchemaError("\"type\" must name types");
      }
      if (std::none_of(names.begin(), names.end(),
                       [&](const std::string& n) { return TypeMatches(n, v); })) {
        // The names go along as `expected`, which marks this as a failure on type alone for bestOf
        // to merge.
        return Wrong(path, fmt::format("expected {}, got {}", Join(names, " or "), KindOf(v)),
                        names);
      }
    }
    if (const Value* e = s.if_contains("enum")) {
      if (!e->is_array()) return SchemaError("\"enum\" must be an array");
      const Array& options = e->get_array();
      if (std::none_of(options.begin(), options.end(),
                       [&](const Value& o) { return SameJSON(o, v); })) {
        std::vector<std::string> shown;
        for (const Value& o : options) shown.push_back(Shown(o));
        return Wrong(path, fmt::format("must be one of {}, got {}", Join(shown, ", "), Shown(v)));
      }
    }
    if (const Value* c = s.if_contains("const"); c != nullptr && !SameJSON(*c, v)) {
      return Wrong(path, fmt::format("must be {}, got {}", Shown(*c), Shown(v)));
    }
    if (auto o = checkNumber(s, v, path)) return o;
    if (auto o = checkString(s, v, path)) return o;
    if (v.is_object()) {
      if (auto o = checkObject(s, v.get_object(), path, depth)) return o;
    }
    if (v.is_array()) {
      if (auto o = checkArray(s, v.get_array(), path, depth)) return o;
    }
    return checkCombinations(s, v, path, depth);
  }

 private:
  Outcome checkRef(const Value& ref, const Value& v, const std::string& path, int depth) {
    // Tested before the lookup, since FindPointer also accepts a pointer without '#' and would
    // resolve "/x" instead of refusing it.
    if (!ref.is_string() || ref.get_string().empty() || ref.get_string()[0] != '#') {
      return SchemaError(fmt::format("only references within the document are supported, not {}",
                                     Shown(ref)));
    }
    // Resolved from the root of the document, not from the schema holding the reference. A "#name"
    // form finds nothing, as a token has to start with '/'.
    const Value* target = FindPointer(doc_, ref.get_string());
    if (target == nullptr) {
      return SchemaError(fmt::format("$ref {} points to nothing", Shown(ref)));
    }
    // The deeper depth is what ends a schema that refers to itself without moving on in the value.
    return Check(*target, v, path, depth + 1);
  }

  Outcome checkNumber(const Object& s, const Value& v, const std::string& path) {
    auto n = NumberOf(v);
    // Bounds say nothing about other kinds; a string passes "minimum" unless "type" rejects it.
    if (!n) return std::nullopt;
    struct Bound {
      const char* key;
      const char* words;
      bool (*ok)(double value, double bound);
    };
    static const Bound bounds[] = {
        {"minimum", "at least", [](double x, double b) { return x >= b; }},
        {"maximum", "at most", [](double x, double b) { return x <= b; }},
        {"exclusiveMinimum", "more than", [](double x, double b) { return x > b; }},
        {"exclusiveMaximum", "less than", [](double x, double b) { return x < b; }},
    };
    for (const Bound& b : bounds) {
      const Value* bound = s.if_contains(b.key);
      if (bound == nullptr) continue;
      auto limit = NumberOf(*bound);
      if (!limit) return SchemaError(fmt::format("\"{}\" must be a number", b.key));
      if (!b.ok(*n, *limit)) {
        return Wrong(path, fmt::format("must be {} {}, got {}", b.words, Shown(*bound), Shown(v)));
      }
    }
    return std::nullopt;
  }

  Outcome checkString(const Object& s, const Value& v, const std::string& path) {
    if (!v.is_string()) return std::nullopt;
    std::string_view text = v.get_string();
    // Lengths count code points rather than bytes, so "é" has length 1.
    if (auto o = checkCount(s, "minLength", "maxLength", RuneCount(text), "character", path)) {
      return o;
    }
    const Value* format = s.if_contains("format");
    // Any other format, or one that is not a string, is ignored.
    if (format != nullptr && format->is_string() && format->get_string() == "date-time" &&
        !ParseRFC3339(text)) {
      return Wrong(path, fmt::format("expected a date-time (RFC 3339), got {}", Shown(v)));
    }
    return std::nullopt;
  }

  // minLength/maxLength, minItems/maxItems.
  Outcome checkCount(const Object& s, const char* min_key, const char* max_key, size_t count,
                     const char* unit, const std::string& path) {
    for (const char* key : {min_key, max_key}) {
      const Value* bound = s.if_contains(key);
      if (bound == nullptr) continue;
      // Accepts 2.0 as well as 2, which is why the limit is then compared as a double.
      if (!IsInteger(*bound)) return SchemaError(fmt::format("\"{}\" must be an integer", key));
      const double limit = *NumberOf(*bound);
      // Compares pointers, not text. This works because the loop runs over the very pointers
      // passed in.
      const bool is_min = key == min_key;
      if (is_min ? static_cast<double>(count) < limit : static_cast<double>(count) > limit) {
        return Wrong(path, fmt::format("must have {} {} {}(s), has {}",
                                          is_min ? "at least" : "at most", Shown(*bound), unit,
                                          count));
      }
    }
    return std::nullopt;
  }

  Outcome checkObject(const Object& s, const Object& v, const std::string& path, int depth) {
    const Value* props = s.if_contains("properties");
    if (props != nullptr && !props->is_object()) {
      return SchemaError("\"properties\" must be an object");
    }
    if (props != nullptr) {
      for (const auto& kv : props->get_object()) {
        const Value* member = v.if_contains(kv.key());
        // An absent member is no failure here; only "required" can object to it.
        if (member == nullptr) continue;
        if (auto o = Check(kv.value(), *member, path + Member(kv.key()), depth + 1)) return o;
      }
    }
    if (const Value* required = s.if_contains("required")) {
      if (!required->is_array()) return SchemaError("\"required\" must be an array");
      for (const Value& name : required->get_array()) {
        if (!name.is_string()) return SchemaError("\"required\" must list names");
        if (!v.contains(name.get_string())) {
          // The path names the missing member itself, as in "params.limit: required member is
          // missing".
          return Wrong(path + Member(name.get_string()), "required member is missing");
        }
      }
    }
    if (const Value* extra = s.if_contains("additionalProperties")) {
      for (const auto& kv : v) {
        // Members listed in "properties" were checked above, so only the others are held to this
        // schema.
        if (props != nullptr && props->get_object().contains(kv.key())) continue;
        std::string at = path + Member(kv.key());
        // Check would refuse the member too, but with a message that doesn't say it is unknown.
        if (extra->is_bool() && !extra->get_bool()) {
          return Wrong(at, "unknown member (none but the listed ones are allowed)");
        }
        if (auto o = Check(*extra, kv.value(), at, depth + 1)) return o;
      }
    }
    return std::nullopt;
  }

  Outcome checkArray(const Object& s, const Array& v, const std::string& path, int depth) {
    if (auto o = checkCount(s, "minItems", "maxItems", v.size(), "item", path)) return o;
    const Value* items = s.if_contains("items");
    if (items == nullptr) return std::nullopt;
    for (size_t i = 0; i < v.size(); ++i) {
      // Items are numbered from zero, so the third one's path ends in "[2]".
      if (auto o = Check(*items, v[i], fmt::format("{}[{}]", path, i), depth + 1)) return o;
    }
    return std::nullopt;
  }

  // anyOf, oneOf, allOf and not.
  Outcome checkCombinations(const Object& s, const Value& v, const std::string& path, int depth) {
    if (const Value* all = s.if_contains("allOf")) {
      if (!all->is_array()) return SchemaError("\"allOf\" must be an array");
      for (const Value& sub : all->get_array()) {
        // Each subschema has to accept v, so the first failure is the answer as it stands.
        if (auto o = Check(sub, v, path, depth + 1)) return o;
      }
    }
    for (const char* key : {"anyOf", "oneOf"}) {
      const Value* alternatives = s.if_contains(key);
      if (alternatives == nullptr) continue;
      if (!alternatives->is_array() || alternatives->get_array().empty()) {
        return SchemaError(fmt::format("\"{}\" must be a non-empty array", key));
      }
      std::vector<Mismatch> failed;
      size_t matched = 0;
      // Tries every alternative even after a match: oneOf needs the count, and a schema error in a
      // later alternative must still come out.
      for (const Value& sub : alternatives->get_array()) {
        Outcome o = Check(sub, v, path, depth + 1);
        if (o && o->schema_error) return o;
        if (!o) {
          ++matched;
        } else {
          failed.push_back(std::move(*o));
        }
      }
      if (matched == 0) return bestOf(std::move(failed), v, path);
      if (matched > 1 && std::string_view(key) == "oneOf") {
        return Wrong(path, fmt::format("matches {} alternatives where one is allowed", matched));
      }
    }
    if (const Value* no = s.if_contains("not")) {
      // Here a mismatch is the good result. A schema error has to be returned first, or a broken
      // subschema would let v pass.
      Outcome o = Check(*no, v, path, depth + 1);
      if (o && o->schema_error) return o;
      if (!o) return Wrong(path, fmt::format("{} is not allowed here", Shown(v)));
    }
    return std::nullopt;
  }

  // What to report when no alternative matched: the failure of one that
  // accepted the value's type (it says the most), else every type wanted.
  static Mismatch bestOf(std::vector<Mismatch> failed, const Value& v, const std::string& path) {
    for (auto& f : failed) {
      // No expected types means that something other than the type failed; a different path means
      // that the failure lies inside v. Either way the alternative got past v's own type. With
      // several, the first in schema order is reported.
      if (f.expected.empty() || f.path != path) return std::move(f);
    }
    std::vector<std::string> wanted;
    for (const auto& f : failed) {
      for (const auto& t : f.expected) {
        // Each type is listed once: alternatives wanting integer, null and integer give "expected
        // integer or null, got string" for a string.
        if (std::find(wanted.begin(), wanted.end(), t) == wanted.end()) wanted.push_back(t);
      }
    }
    // Passing the merged types on lets an enclosing anyOf merge them again with its own.
    return Wrong(path, fmt::format("expected {}, got {}", Join(wanted, " or "), KindOf(v)),
                    wanted);
  }

  // Held by reference as the root for "$ref" lookups, so the document must outlive the checker.
  const Value& doc_;
};

}  // namespace

Status Validate(const Value& document, std::string_view where, const Value& v,
                std::string_view name) {
  std::string pointer(where);
  // Anything else that isn't empty is a bare definition name. Its '~' and '/' are escaped to keep
  // it a single token: "a/b" becomes "#/$defs/a~1b".
  if (!pointer.empty() && pointer[0] != '#' && pointer[0] != '/') {
    std::string escaped;
    for (char c : pointer) {
      if (c == '~') {
        escaped += "~0";
      } else if (c == '/') {
        escaped += "~1";
      } else {
        escaped += c;
      }
    }
    pointer = "#/$defs/" + escaped;
  }
  const Value* schema = FindPointer(document, pointer);
  if (schema == nullptr) return Failf("schema: nothing at {}", Quote(where));
  Checker checker(document);
  Outcome o = checker.Check(*schema, v, "", 0);
  if (!o) return Ok();
  if (o->schema_error) return Failf("schema: {}", o->what);
  std::string at = std::string(name) + o->path;
  // With an empty name, ".limit" is shown as "limit".
  if (!at.empty() && at.front() == '.') at.erase(0, 1);
  // An empty name and a mismatch at v itself leave no location to print, so the message stands
  // alone.
  if (at.empty()) return Fail(Error(o->what));
  return Failf("{}: {}", at, o->what);
}

}  // namespace dovrin::json
