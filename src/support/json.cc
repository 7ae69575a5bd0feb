/*
 * Moves JSON between parsed values, encoded text and a generic form whose numbers are doubles. An
 * Any carries either text or a value, and its text wins whenever it is not empty. EncodeGeneric
 * fills an Any with text already in generic form, which WriteJson later copies out unchanged. The
 * integer readers accept whole numbers in whichever number kind they are stored, and report a
 * mismatch through TypeError with the field's path.
 */
#include "support/json.h"

#include <cmath>
#include <cstring>

#include "support/memory.h"

namespace dovrin::json {

// ---- Any ----

Value Any::ToValue() const {
  // Text that does not parse gives a null value, which the caller cannot tell from a JSON null.
  if (encoded.empty()) return v;
  auto parsed = Parse(encoded);
  return parsed ? ToGeneric(*parsed) : Value();
}

void Any::WriteJson(Writer& w) const {
  if (!encoded.empty() && received) {
    // Text as it came, written in its generic form like any value read (a
    // number no double holds has none: that text is kept as it is).
    bool marked = false;
    auto parsed = Parse(encoded, OutOfRange::kMark, &marked);
    if (parsed && !marked) {
      w.Generic(ToGeneric(*parsed));
    } else {
      // Text that Parse rejects also ends here and goes out unchanged.
      w.Raw(encoded);
    }
  } else if (!encoded.empty()) {
    w.Raw(encoded);
  } else {
    w.Generic(v);
  }
}

Status Any::ReadJson(const Value& in, std::string_view path) {
  return detail::Read(detail::ValueSource<const Value>{in}, *this, path);
}

// ---- reading helpers ----

namespace {
const char* KindName(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

}  // namespace

namespace detail {

std::string MemberPrefix(std::string_view key) {
  std::string out = ",";
  Writer w(out);
  w.String(key);
  out += ':';
  return out;
}

// view_ points into this object's own buffer or string, so it is good only while the object stays
// in place. The long branch appends to heap_ and relies on it being empty.
void FieldPath::join(std::string_view parent, std::string_view key) {
  if (parent.size() + 1 + key.size() <= sizeof buf_) {
    std::memcpy(buf_, parent.data(), parent.size());
    buf_[parent.size()] = '.';
    std::memcpy(buf_ + parent.size() + 1, key.data(), key.size());
    view_ = std::string_view(buf_, parent.size() + 1 + key.size());
  } else {
    heap_.reserve(parent.size() + 1 + key.size());
    heap_.append(parent).append(1, '.').append(key);
    view_ = heap_;
  }
}

Error TypeError(const Value& got, std::string_view path, std::string_view type) {
  if (path.empty()) {
    return Errorf("json: cannot unmarshal {} into value of type {}", KindName(got), type);
  }
  return Errorf("json: cannot unmarshal {} into field {} of type {}", KindName(got), path, type);
}

Status ReadInt(const Value& v, int64_t& out, int64_t lo, int64_t hi, std::string_view path,
               std::string_view type) {
  if (v.is_int64()) {
    int64_t x = v.get_int64();
    if (x < lo || x > hi) return Fail(TypeError(v, path, type));
    out = x;
    return Ok();
  }
  if (v.is_uint64()) {
    uint64_t x = v.get_uint64();
    // Only the upper bound is tested, which relies on lo <= 0 <= hi: a negative hi would turn into
    // a huge unsigned limit.
    if (x > static_cast<uint64_t>(hi)) return Fail(TypeError(v, path, type));
    out = static_cast<int64_t>(x);
    return Ok();
  }
  if (v.is_double()) {
    // Generic values hold every number as a double; whole ones still fit.
    double d = v.get_double();
    // For whole d, d < hi + 1 means d <= hi: with hi = 127, 127.0 passes and 128.0 fails. The
    // literals are -2^63 and 2^63, outside which the cast is undefined. NaN fails the trunc
    // comparison.
    if (std::trunc(d) == d && d >= static_cast<double>(lo) && d < static_cast<double>(hi) + 1.0 &&
        d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
      out = static_cast<int64_t>(d);
      return Ok();
    }
  }
  return Fail(TypeError(v, path, type));
}

Status ReadUint(const Value& v, uint64_t& out, std::string_view path) {
  if (v.is_uint64()) {
    out = v.get_uint64();
    return Ok();
  }
  if (v.is_int64() && v.get_int64() >= 0) {
    out = static_cast<uint64_t>(v.get_int64());
    return Ok();
  }
  if (v.is_double()) {
    double d = v.get_double();
    if (std::trunc(d) == d && d >= 0 && d < 1.8446744073709552e19) {
      out = static_cast<uint64_t>(d);
      return Ok();
    }
  }
  return Fail(TypeError(v, path, "uint64"));
}

// Works in place and loses precision above 2^53: 9007199254740993 becomes 9007199254740992.
void MakeGeneric(Value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64: v = static_cast<double>(v.get_int64()); return;
    case boost::json::kind::uint64: v = static_cast<double>(v.get_uint64()); return;
    case boost::json::kind::array:
      for (auto& x : v.get_array()) MakeGeneric(x);
      return;
    case boost::json::kind::object:
      for (auto& e : v.get_object()) MakeGeneric(e.value());
      return;
    default: return;
  }
}

}  // namespace detail

const Value* FindKey(const Object& obj, std::string_view key) {
  // The record decoder's matcher, given one key.
  const std::string_view keys[] = {key};
  const uint8_t order[] = {0};
  std::array<uint8_t, detail::kLongKey + 2> from{};
  // from holds running counts by key length. For a 3-byte key, from[0..3] is 0 and the rest 1, so
  // only length 3 spans an entry. Keys of kLongKey bytes or more share the last slot.
  std::fill(from.begin() + static_cast<ptrdiff_t>(std::min(key.size(), detail::kLongKey)) + 1,
            from.end(), uint8_t{1});
  size_t found = detail::kNoMember;
  detail::MatchKeys(
      obj.size(),
      [&](size_t j) {
        const auto& k = obj.begin()[j].key();
        return std::string_view(k.data(), k.size());
      },
      detail::KeyIndex{keys, order, from, false}, {&found, 1});
  return found == detail::kNoMember ? nullptr : &obj.begin()[found].value();
}

// A missing key, a non-string and an empty string all give an empty view. Otherwise the view
// points into obj.
std::string_view StringAt(const Object& obj, std::string_view key) {
  const Value* v = obj.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string_view(v->get_string().data(), v->get_string().size());
}

namespace detail {

void EncodeGeneric(const TextDoc& doc, size_t at, size_t end, Any& out) {
  out.v = nullptr;
  out.encoded.clear();
  out.received = false;
  // Only null starts with n in JSON; encoded stays empty, so WriteJson falls back to the null in
  // v.
  if (doc.At(at) == 'n') return;
  // About its size: the encoding differs from the text only where it is
  // spelled differently (spaces, escapes, numbers).
  ReserveRoom(out.encoded, end - at);
  Writer w(out.encoded);
  doc.WriteGeneric(at, w);
}

}  // namespace detail

}  // namespace dovrin::json
