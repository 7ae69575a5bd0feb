// The machinery behind json::Encode and the other writing templates, and
// behind json::Decode, DecodeTaking, DecodeObject, DecodeText, DecodeTextValue
// and WriteDecodedList. Include support/json.h, not this file.
//
// One ladder of reading rules (Read) serves every way of decoding. It reads
// from a source, of which there are two:
//
//  - ValueSource<In>: a parsed value. In is `const Value` when copying; a
//    `Value` (a document its caller gave up) has its generic members moved
//    out instead of copied.
//  - SpanSource: a span of a checked text (TextDoc), read where it lies.
//    What is held generically is parsed from its own span and read on as a
//    ValueSource taken apart.
//
// A source tells what the rungs ask: null? which kind? the scalar as a Value
// (for messages and the number rungs); the string; an array's elements; an
// object's members, as a parsed object holds them or with their keys for a
// record's fields; out-of-range marks. Which keys match (MatchKeys), what null
// does and which errors arise is written once, so the two sources cannot
// drift apart.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "support/json.h"
#include "support/json_text.h"
#include "support/memory.h"

namespace dovrin::json {

// ---- writing ----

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

// ---- reading ----

namespace detail {

inline constexpr size_t kNoMember = static_cast<size_t>(-1);

// "json: cannot unmarshal <kind> into field <path> of type <type>" (or "into
// value of type <type>" at the top level).
Error TypeError(const Value& got, std::string_view path, std::string_view type);

// A number Parse marked as beyond the range of a double (OutOfRange::kMark):
// no field can hold it, and it fails the field that reads it, only that one.
inline bool MarkedOutOfRange(const Value& v) { return v.is_double() && std::isnan(v.get_double()); }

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

// Turns every number inside v into a double, in place: v then holds what
// ToGeneric(v) would have copied.
void MakeGeneric(Value& v);

// out holds the value at [at, end) as its generic encoding (GenericAs::kEncoded).
void EncodeGeneric(const TextDoc& doc, size_t at, size_t end, Any& out);

// ---- key matching ----

// Keys are short: compared in place a word at a time (the first and last
// words overlap when the length is not a multiple), which costs less than a
// call to memcmp or a loop over the bytes.
inline bool SameKey(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  auto same = [](const char* x, const char* y, auto word) {
    std::memcpy(&word, x, sizeof word);
    decltype(word) other;
    std::memcpy(&other, y, sizeof other);
    return word == other;
  };
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (!same(p + i, q + i, uint64_t{})) return false;
    }
    return same(p + n - 8, q + n - 8, uint64_t{});
  }
  if (n >= 4) return same(p, q, uint32_t{}) && same(p + n - 4, q + n - 4, uint32_t{});
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

// The one key matcher. For each of keys, the member (0 <= j < count) that a
// field so named reads, or kNoMember: found has the size of keys. Keys match
// exactly first, and of keys given twice the last value counts (a parsed
// object keeps one key, with its last value); a key no member names exactly
// is matched without regard to ASCII case by the first member that names it
// so, whose key then reads its own last value. keyOf(j) is member j's key; it
// may reuse one buffer, as only one key is looked at at a time. One walk of
// the members serves every field.
template <class KeyOf>
void MatchKeys(size_t count, KeyOf&& keyOf, const KeyIndex& keys, std::span<size_t> found) {
  std::fill(found.begin(), found.end(), kNoMember);
  if (count == 0) return;
  // Keys named exactly first: when every member names a key so and no two
  // keys differ only in case, no member can name a missing one in another
  // case, and the look for such names is skipped (the usual case).
  bool unmatched = false;
  for (size_t j = 0; j < count; ++j) {
    const std::string_view k = keyOf(j);
    const size_t len = std::min(k.size(), kLongKey);
    bool named = false;
    for (size_t o = keys.from[len]; o < keys.from[len + 1]; ++o) {
      const size_t i = keys.order[o];
      if (SameKey(keys.keys[i], k)) {  // (long keys share a group)
        found[i] = j;  // a later one wins
        named = true;
        break;  // no other field has this key
      }
    }
    unmatched |= !named;
  }
  if (!unmatched && !keys.folds_alike) return;
  // For a key no member names exactly, the first member that names it in
  // another case; the last member named exactly as that one then counts.
  boost::container::small_vector<size_t, 16> folded(found.size(), kNoMember);
  bool any = false;
  for (size_t j = 0; j < count; ++j) {
    const std::string_view k = keyOf(j);
    const size_t len = std::min(k.size(), kLongKey);
    for (size_t o = keys.from[len]; o < keys.from[len + 1]; ++o) {
      const size_t i = keys.order[o];
      const std::string_view key = keys.keys[i];
      if (found[i] != kNoMember || folded[i] != kNoMember || key.size() != k.size()) continue;
      // First bytes that differ other than in case rule out a match.
      if (!k.empty() && ((k[0] ^ key[0]) & ~0x20) != 0) continue;
      if (EqualFold(k, key)) {
        folded[i] = j;
        any = true;
      }
    }
  }
  if (!any) return;
  for (size_t i = 0; i < found.size(); ++i) {
    if (found[i] != kNoMember || folded[i] == kNoMember) continue;
    const std::string name(keyOf(folded[i]));
    for (size_t j = folded[i]; j < count; ++j) {
      if (keyOf(j) == name) found[i] = j;
    }
  }
}

// ---- the sources ----

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// What the ladder reads from a parsed value: `const Value` when copying,
// `Value` when taking.
template <class In>
concept Input = std::is_same_v<std::remove_const_t<In>, Value>;

template <Input In>
struct ValueSource;

// The members of a parsed object, for a record's fields.
template <Input In>
struct ObjectMembers {
  using Obj = std::conditional_t<std::is_const_v<In>, const Object, Object>;
  Obj& obj;

  size_t size() const { return obj.size(); }
  std::string_view key(size_t j, std::string&) const {
    const auto& k = obj.begin()[j].key();
    return {k.data(), k.size()};
  }
  ValueSource<In> at(size_t j) const { return {obj.begin()[j].value()}; }
};

template <Input In>
struct ValueSource {
  static constexpr bool kText = false;
  static constexpr bool kTakes = !std::is_const_v<In>;
  In& v;

  bool IsNull() const { return v.is_null(); }
  Kind kind() const {
    switch (v.kind()) {
      case boost::json::kind::null: return Kind::kNull;
      case boost::json::kind::bool_: return Kind::kBool;
      case boost::json::kind::string: return Kind::kString;
      case boost::json::kind::array: return Kind::kArray;
      case boost::json::kind::object: return Kind::kObject;
      default: return Kind::kNumber;
    }
  }
  bool EmptyObject() const { return v.is_object() && v.get_object().empty(); }
  bool Marked() const { return MarkedOutOfRange(v); }
  const Value& Scalar() const { return v; }
  // The string as it is (the source is a string).
  std::string_view String(std::string&) const {
    return {v.get_string().data(), v.get_string().size()};
  }
  void AppendString(std::string& out) const {
    out.append(v.get_string().data(), v.get_string().size());
  }
  // The generic form of v (every number a double): a copy, or, when taking,
  // v itself converted in place and moved out.
  Value Generic() const {
    if constexpr (kTakes) {
      MakeGeneric(v);
      return std::move(v);
    } else {
      return ToGeneric(v);
    }
  }
  // v as it is: moved out when taking, copied otherwise.
  Value AsIs() const {
    if constexpr (kTakes) {
      return std::move(v);
    } else {
      return v;
    }
  }
  // The array's elements (the source is an array).
  size_t Count() const { return v.get_array().size(); }
  template <class Each>
  void Elements(Each&& each) const {
    for (auto& x : v.get_array()) each(ValueSource<In>{x});
  }
  // The object's members, each key once (the source is an object), until
  // each returns false.
  template <class Each>
  void Members(Each&& each) const {
    for (auto& kv : v.get_object()) {
      if (!each(std::string_view(kv.key().data(), kv.key().size()), ValueSource<In>{kv.value()})) {
        return;
      }
    }
  }
  ObjectMembers<In> RecordMembers() const { return {v.get_object()}; }
};

struct SpanSource;

// The members of an object in text, duplicates included, for a record's fields.
struct SpanMembers {
  const TextDoc& doc;
  GenericAs generic;
  TextDoc::MemberList list;

  size_t size() const { return list.size(); }
  std::string_view key(size_t j, std::string& scratch) const { return doc.Key(list[j], scratch); }
  SpanSource at(size_t j) const;
};

struct SpanSource {
  static constexpr bool kText = true;
  const TextDoc& doc;
  size_t at;
  size_t end;
  GenericAs generic;

  bool IsNull() const { return doc.At(at) == 'n'; }
  Kind kind() const {
    switch (doc.At(at)) {
      case 'n': return Kind::kNull;
      case 't':
      case 'f': return Kind::kBool;
      case '"': return Kind::kString;
      case '[': return Kind::kArray;
      case '{': return Kind::kObject;
      default: return Kind::kNumber;
    }
  }
  // (As written compactly: only a shortcut.)
  bool EmptyObject() const { return doc.EmptyObjectAt(at); }
  bool Marked() const {
    return doc.marked() && kind() == Kind::kNumber && MarkedOutOfRange(doc.Scalar(at, end));
  }
  Value Scalar() const { return doc.Scalar(at, end); }
  std::string_view String(std::string& scratch) const {
    const std::string_view raw = doc.text().substr(at + 1, end - at - 2);
    if (raw.find('\\') == std::string_view::npos) return raw;
    scratch.clear();
    doc.AppendString(at, scratch);
    return scratch;
  }
  void AppendString(std::string& out) const { doc.AppendString(at, out); }
  size_t Count() const {
    size_t count = 0;
    doc.Elements(at, [&](size_t, size_t) { ++count; });
    return count;
  }
  template <class Each>
  void Elements(Each&& each) const {
    doc.Elements(at,
                 [&](size_t first, size_t last) { each(SpanSource{doc, first, last, generic}); });
  }
  // As a parsed object holds them (see TextDoc::UniqueMembers).
  template <class Each>
  void Members(Each&& each) const {
    doc.UniqueMembers(at, [&](std::string_view key, const TextDoc::Member& m) {
      return each(key, SpanSource{doc, m.value_at, m.value_end, generic});
    });
  }
  SpanMembers RecordMembers() const {
    SpanMembers out{doc, generic, {}};
    doc.Members(at, out.list);
    return out;
  }
  // The span parsed on its own (numbers out of range refused), handed to
  // read as a value it may take apart.
  template <class Read>
  Status Parsed(std::string_view path, Read&& read) const {
    auto v = doc.Parse(at, end);
    if (!v) return Fail(v.error());
    if (doc.marked()) {
      if (auto st = TextValue{&doc, at, end}.InRange(path); !st) return st;
    }
    Value& taken = *v;
    return read(ValueSource<Value>{taken});
  }
};

inline SpanSource SpanMembers::at(size_t j) const {
  return {doc, list[j].value_at, list[j].value_end, generic};
}

// ---- the ladder ----

// Members held generically, whatever they are given: read from text, they
// are built from their own span.
template <class T>
inline constexpr bool kHeldGenerically =
    std::is_same_v<T, Any> || CustomCodec<T> || std::is_same_v<T, RawValue> ||
    std::is_same_v<T, Value> || std::is_same_v<T, Object> || std::is_same_v<T, Array>;

template <class S, class T>
Status Read(const S& src, T& out, std::string_view path);

// What the members of one record being read share.
struct MemberRead {
  std::string_view path;
  Status st = Ok();  // the first failure; the members after it are not read
};

// The member m into a field of type F named key; a null value leaves the
// field as it is. One copy for each type of field rather than one for each
// field: a record's reader is a short run of calls, which keeps the code a
// message passes through small.
template <class S, class F>
[[gnu::noinline]] void ReadMember(MemberRead& r, const S& m, F& out, std::string_view key) {
  if (!r.st || m.IsNull()) return;
  if constexpr (Record<F>) {
    if (m.EmptyObject()) return;  // nothing to read (envelopes carry several)
  }
  FieldPath sub(r.path, key);
  if (auto got = Read(m, out, sub.view()); !got) r.st = std::move(got);
}

// A record's fields from an object's members (matched by MatchKeys); unknown
// keys are ignored; the first failing member ends it.
template <class Members, Record T>
Status ReadRecord(const Members& members, T& rec, std::string_view path) {
  static constexpr auto kFields = T::JsonFields();
  if (members.size() == 0) return Ok();
  std::array<size_t, kFieldKeys<T>.size()> found;
  std::string scratch;
  MatchKeys(
      members.size(), [&](size_t j) { return members.key(j, scratch); }, FieldKeyIndex<T>(),
      found);
  MemberRead r{path};
  size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const size_t j = found[i++];
          if (j != kNoMember) ReadMember(r, members.at(j), rec.*(field.member), field.key);
        };
        (one(f), ...);
      },
      kFields);
  return std::move(r.st);
}

// The order of the rungs matters: the generic holders (Any, RawValue, Value),
// custom codecs and records see a null themselves; below them a null resets an
// optional and leaves anything else as it was.
template <class S, class T>
Status Read(const S& src, T& out, std::string_view path) {
  if constexpr (std::is_same_v<T, TextValue>) {
    static_assert(S::kText, "a TextValue is read from text only");
    out = TextValue{&src.doc, src.at, src.end};
    return Ok();
  } else if constexpr (kHeldGenerically<T> && S::kText) {
    if constexpr (std::is_same_v<T, Any>) {
      if (src.generic == GenericAs::kText) {
        out.v = nullptr;
        out.received = !src.IsNull();
        if (src.IsNull()) {
          out.encoded.clear();
        } else {
          const std::string_view text = src.doc.text().substr(src.at, src.end - src.at);
          out.encoded.clear();
          ReserveRoom(out.encoded, text.size());
          out.encoded.append(text);
        }
        return Ok();
      }
      if (src.generic == GenericAs::kEncoded) {
        if (src.doc.marked()) {
          if (auto st = TextValue{&src.doc, src.at, src.end}.InRange(path); !st) return st;
        }
        EncodeGeneric(src.doc, src.at, src.end, out);
        return Ok();
      }
    }
    return src.Parsed(path, [&](const auto& parsed) { return Read(parsed, out, path); });
  } else if constexpr (std::is_same_v<T, Any>) {
    out.encoded.clear();
    out.received = false;
    out.v = src.Generic();
    return Ok();
  } else if constexpr (CustomCodec<T>) {
    return out.ReadJson(std::as_const(src.v), path);
  } else if constexpr (Record<T>) {
    if (src.IsNull()) return Ok();
    if (src.kind() != Kind::kObject) return Fail(TypeError(src.Scalar(), path, "object"));
    return ReadRecord(src.RecordMembers(), out, path);
  } else if constexpr (std::is_same_v<T, RawValue>) {
    out.v = src.AsIs();
    return Ok();
  } else if constexpr (std::is_same_v<T, Value>) {
    out = src.Generic();
    return Ok();
  } else if (src.IsNull()) {
    if constexpr (requires { out.reset(); }) out.reset();
    return Ok();
  } else if (src.Marked()) {
    return Fail(OutOfRangeError(path));
  } else if constexpr (std::is_same_v<T, bool>) {
    decltype(auto) v = src.Scalar();
    if (!v.is_bool()) return Fail(TypeError(v, path, "bool"));
    out = v.get_bool();
    return Ok();
  } else if constexpr (std::is_floating_point_v<T>) {
    decltype(auto) v = src.Scalar();
    if (v.is_double()) out = static_cast<T>(v.get_double());
    else if (v.is_int64()) out = static_cast<T>(v.get_int64());
    else if (v.is_uint64()) out = static_cast<T>(v.get_uint64());
    else return Fail(TypeError(v, path, "float64"));
    return Ok();
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t x = 0;
    auto st = ReadInt(src.Scalar(), x, std::numeric_limits<T>::min(),
                      std::numeric_limits<T>::max(), path, sizeof(T) == 8 ? "int64" : "int");
    if (st) out = static_cast<T>(x);
    return st;
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t x = 0;
    auto st = ReadUint(src.Scalar(), x, path);
    if (st) out = static_cast<T>(x);
    return st;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (src.kind() != Kind::kString) return Fail(TypeError(src.Scalar(), path, "string"));
    out.clear();
    src.AppendString(out);
    return Ok();
  } else if constexpr (std::is_same_v<T, Time>) {
    if (src.kind() != Kind::kString) return Fail(TypeError(src.Scalar(), path, "time"));
    std::string scratch;
    auto t = ParseRFC3339(src.String(scratch));
    if (!t) return Fail(t.error());
    out = *t;
    return Ok();
  } else if constexpr (std::is_same_v<T, Object>) {
    if (src.kind() != Kind::kObject) return Fail(TypeError(src.Scalar(), path, "map"));
    out = std::move(src.Generic().get_object());
    return Ok();
  } else if constexpr (std::is_same_v<T, Array>) {
    if (src.kind() != Kind::kArray) return Fail(TypeError(src.Scalar(), path, "array"));
    out = std::move(src.Generic().get_array());
    return Ok();
  } else if constexpr (requires { out.has_value(); out.emplace(); }) {
    out.emplace();
    return Read(src, *out, path);
  } else if constexpr (requires { typename T::key_type; typename T::mapped_type; }) {
    if (src.kind() != Kind::kObject) return Fail(TypeError(src.Scalar(), path, "map"));
    out.clear();
    Status st = Ok();
    src.Members([&](std::string_view key, const auto& m) {
      typename T::mapped_type x{};
      std::string sub(path);
      sub.append(1, '.').append(key);
      st = Read(m, x, sub);
      if (st) out.emplace(std::string(key), std::move(x));
      return bool(st);
    });
    return st;
  } else if constexpr (requires { out.push_back(std::declval<typename T::value_type>()); }) {
    if (src.kind() != Kind::kArray) return Fail(TypeError(src.Scalar(), path, "array"));
    out.clear();
    // Counted first: a list grown by doubling holds its elements twice while
    // it moves them.
    out.reserve(src.Count());
    Status st = Ok();
    src.Elements([&](const auto& e) {
      if (!st) return;
      typename T::value_type x{};
      st = Read(e, x, path);
      if (st) out.push_back(std::move(x));
    });
    return st;
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON decoding");
  }
}

}  // namespace detail

// ---- the public entry points ----

template <class T>
Status Decode(const Value& v, T& out) {
  return detail::Read(detail::ValueSource<const Value>{v}, out, "");
}

template <class T>
Status DecodeTaking(Value&& v, T& out) {
  Value& doc = v;
  return detail::Read(detail::ValueSource<Value>{doc}, out, "");
}

template <Record T>
Status DecodeObject(const Object& obj, T& out) {
  return detail::ReadRecord(detail::ObjectMembers<const Value>{obj}, out, "");
}

template <class T>
Status DecodeTextValue(const TextValue& v, T& out, GenericAs generic) {
  if (v.doc == nullptr) return Ok();
  return detail::Read(detail::SpanSource{*v.doc, v.at, v.end, generic}, out, "");
}

template <class T>
Status WriteDecodedList(const TextValue& v, Writer& w, GenericAs generic) {
  if (v.doc == nullptr || v.doc->At(v.at) != '[') {
    // Absent, null or not a list at all: as small as its decoding.
    std::vector<T> none;
    Status st = DecodeTextValue(v, none, generic);
    if (st) WriteValue(w, none);
    return st;
  }
  std::string& out = w.out();
  out += '[';
  bool first = true;
  Status st = Ok();
  v.doc->Elements(v.at, [&](size_t at, size_t end) {
    if (!st) return;
    T x{};
    st = detail::Read(detail::SpanSource{*v.doc, at, end, generic}, x, "");
    if (!st) return;
    if (!first) out += ',';
    first = false;
    WriteValue(w, x);
  });
  out += ']';
  return st;
}

template <class T>
Status DecodeText(std::string_view text, T& out, GenericAs generic) {
  // A number out of range fails only the field that reads it.
  auto doc = TextDoc::Read(text, OutOfRange::kMark);
  if (!doc) return Fail(doc.error());
  return DecodeTextValue(doc->Root(), out, generic);
}

}  // namespace dovrin::json
