#include "support/json_text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <map>
#include <cstring>
#include <limits>

#include "support/memory.h"

namespace dovrin::json {

namespace {

// Cannot be a real offset or index, so it serves as a mark twice: for a container without a slot
// in index, and for a key already visited in FindOutOfRange.
constexpr size_t kNone = static_cast<size_t>(-1);

// Documents from this size are indexed when read (see TextDoc::index); in a
// smaller one a member's value is scanned where it is needed, which costs
// less than the index, and at this size nesting cannot make those scans add
// up to much.
constexpr size_t kIndexFrom = 1024;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The four digits must be present and valid, since neither is tested here. c | 0x20 folds upper
// case onto lower: 'B' becomes 'b' and gives 11.
int Hex4(std::string_view s, size_t at) {
  int unit = 0;
  for (size_t k = at; k < at + 4; ++k) {
    const char c = s[k];
    unit = unit * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return unit;
}

// Example: 0x20AC takes the three-byte branch and becomes E2 82 AC. Surrogates are not filtered
// out here; AppendString replaces them before calling.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// ---- TextValue ----

bool TextValue::Absent() const { return doc == nullptr || text() == "null"; }

Status TextValue::InRange(std::string_view path) const {
  if (doc == nullptr || !doc->marked()) return Ok();
  auto at = doc->FindOutOfRange(this->at);
  if (!at) return Ok();
  if (path.empty() || at->empty()) return Fail(detail::OutOfRangeError(path.empty() ? *at : path));
  return Fail(detail::OutOfRangeError(std::string(path) + "." + *at));
}

std::string_view TextValue::text() const {
  if (doc == nullptr) return {};
  return doc->text().substr(at, end - at);
}

// ---- TextDoc ----

Result<TextDoc> TextDoc::Read(std::string_view text, OutOfRange out_of_range, bool* marked) {
  Result<TextDoc> out{tl::in_place, Making{}};
  TextDoc& d = *out;
  d.text_ = text;
  if (text.size() > kMaxText) {
    out = Failf("json: a text of {} bytes is more than can be read in place", text.size());
    return out;
  }
  auto checked = detail::Check(text, out_of_range, &d.marked_);
  if (!checked) {
    out = Fail(checked.error());
    return out;
  }
  if (*checked) {
    d.repaired_ = std::make_unique<std::string>(std::move(**checked));
    d.text_ = *d.repaired_;
  }
  if (marked != nullptr) *marked = d.marked_;
  d.root_ = d.skipSpace(0);
  d.root_end_ = d.text_.size();
  while (d.root_end_ > d.root_ && IsSpace(d.text_[d.root_end_ - 1])) --d.root_end_;
  if (d.text_.size() >= kIndexFrom) d.index();
  return out;
}

size_t TextDoc::skipSpace(size_t at) const {
  while (at < text_.size() && IsSpace(text_[at])) ++at;
  return at;
}

size_t TextDoc::stringEnd(size_t at) const {
  // The text is valid, so the string ends at the first quote not escaped,
  // that is, not after an odd run of backslashes.
  const char* data = text_.data();
  size_t i = at + 1;
  for (;;) {
    const auto* q = static_cast<const char*>(std::memchr(data + i, '"', text_.size() - i));
    const size_t j = static_cast<size_t>(q - data);
    size_t k = j;
    while (data[k - 1] == '\\') --k;  // stops at the opening quote at the latest
    if ((j - k) % 2 == 0) return j + 1;
    i = j + 1;
  }
}

void TextDoc::index() {
  struct Open {
    bool object;
    size_t slot;  // in member_ends_, or kNone
  };
  boost::container::small_vector<Open, 16> open;
  for (size_t i = root_; i < root_end_; ++i) {
    const char c = text_[i];
    if (c == '"') {
      i = stringEnd(i) - 1;
    } else if (c == '{' || c == '[') {
      size_t slot = kNone;
      if (!open.empty() && open.back().object) {
        slot = member_ends_.size();
        member_ends_.emplace_back(i, 0);
      }
      open.push_back({c == '{', slot});
    } else if (c == '}' || c == ']') {
      if (open.back().slot != kNone) member_ends_[open.back().slot].second = i + 1;
      open.pop_back();
    }
  }
}

size_t TextDoc::ValueEnd(size_t at) const {
  const char c = text_[at];
  if (c == '"') return stringEnd(at);
  if (c == '{' || c == '[') {
    auto it = std::lower_bound(member_ends_.begin(), member_ends_.end(), at,
                               [](const auto& e, size_t x) { return e.first < x; });
    if (it != member_ends_.end() && it->first == at) return it->second;
    // Not a member's value: scanned (each element of a list once).
    int depth = 0;
    // Both kinds of bracket share one counter, which is enough because checked text nests them
    // properly. The first character raises depth to 1, and the bracket that brings it back to 0
    // ends the value.
    for (size_t i = at;; ++i) {
      const char d = text_[i];
      if (d == '"') {
        i = stringEnd(i) - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if ((d == '}' || d == ']') && --depth == 0) {
        return i + 1;
      }
    }
  }
  size_t i = at;
  // A number or literal has no closing mark, so it runs to a delimiter, or to the end of the text
  // when it is the root.
  while (i < text_.size()) {
    const char d = text_[i];
    if (d == ',' || d == ']' || d == '}' || IsSpace(d)) break;
    ++i;
  }
  return i;
}

size_t TextDoc::Members(size_t at, MemberList& out) const {
  out.clear();
  size_t i = skipSpace(at + 1);
  if (text_[i] == '}') return i + 1;
  for (;;) {
    const size_t key_end = stringEnd(i);
    Member m{};
    m.key_at = i + 1;
    m.key_len = key_end - 1 - m.key_at;
    const char* key = text_.data() + m.key_at;
    m.key_escaped = std::find(key, key + m.key_len, '\\') != key + m.key_len;
    i = skipSpace(skipSpace(key_end) + 1);  // past the colon
    m.value_at = i;
    m.value_end = ValueEnd(i);
    out.push_back(m);
    i = skipSpace(m.value_end);
    if (text_[i] != ',') return i + 1;
    i = skipSpace(i + 1);
  }
}

// The view points into the text or into scratch, so another call with the same scratch may
// invalidate it. AppendString expects the opening quote, hence key_at - 1.
std::string_view TextDoc::Key(const Member& m, std::string& scratch) const {
  if (!m.key_escaped) return text_.substr(m.key_at, m.key_len);
  scratch.clear();
  AppendString(m.key_at - 1, scratch);
  return scratch;
}

void TextDoc::AppendString(size_t at, std::string& out) const {
  // Runs between escapes are copied whole; memchr finds where they end.
  const char* data = text_.data();
  const size_t close = stringEnd(at) - 1;  // the closing quote
  size_t i = at + 1;
  for (;;) {
    const size_t run = i;
    const auto* escape = static_cast<const char*>(std::memchr(data + i, '\\', close - i));
    i = escape == nullptr ? close : static_cast<size_t>(escape - data);
    out.append(data + run, i - run);
    if (i == close) return;
    const char e = text_[i + 1];
    i += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp = static_cast<uint32_t>(Hex4(text_, i));
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && text_[i] == '\\' && text_[i + 1] == 'u') {
          const int low = Hex4(text_, i + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<uint32_t>(low - 0xDC00);
            i += 6;
          }
        }
        // A lone surrogate was repaired before; should one remain, it is
        // read as Parse reads it.
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        AppendUtf8(out, cp);
        break;
      }
      default: out += e;  // " \ /
    }
  }
}

Value TextDoc::Scalar(size_t at, size_t end) const {
  switch (text_[at]) {
    case 'n': return nullptr;
    case 't': return true;
    case 'f': return false;
    case '"': return Value(boost::json::string_kind);
    case '[': return Value(boost::json::array_kind);
    case '{': return Value(boost::json::object_kind);
    default: break;
  }
  const char* first = text_.data() + at;
  const char* last = text_.data() + end;
  // Integers that fit are read as Boost reads them: int64, or uint64 above
  // the int64 range; other numbers are doubles.
  if (std::find_if(first, last, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == last) {
    // An integer too large for its type fails from_chars and falls through to the double:
    // 9223372036854775808 still fits uint64, 18446744073709551616 does not.
    if (*first == '-') {
      int64_t i = 0;
      if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) return i;
    } else {
      uint64_t u = 0;
      if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) {
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return static_cast<int64_t>(u);
        }
        return u;
      }
    }
  }
  double d = 0;
  if (auto r = std::from_chars(first, last, d);
      r.ec == std::errc() && r.ptr == last && std::isfinite(d)) {
    return d;
  }
  // Beyond the range of a double, or below it: as Parse reads it.
  auto v = Parse(at, end);
  return v ? std::move(*v) : Value();
}

Result<Value> TextDoc::Parse(size_t at, size_t end) const {
  return json::Parse(text_.substr(at, end - at), OutOfRange::kMark);
}

std::optional<std::string> TextDoc::FindOutOfRange(size_t at) const {
  switch (text_[at]) {
    case '[': {
      std::optional<std::string> found;
      size_t i = 0;
      Elements(at, [&](size_t first, size_t) {
        if (found) return;
        if (auto sub = FindOutOfRange(first)) {
          found = sub->empty() ? std::to_string(i) : std::to_string(i) + "." + *sub;
        }
        ++i;
      });
      return found;
    }
    case '{': {
      // In the order of the parsed object.
      std::optional<std::string> found;
      UniqueMembers(at, [&](std::string_view key, const Member& m) {
        if (auto sub = FindOutOfRange(m.value_at)) {
          found = sub->empty() ? std::string(key) : std::string(key) + "." + *sub;
        }
        return !found;
      });
      return found;
    }
    case '"':
    case 't':
    case 'f':
    case 'n':
      return std::nullopt;
    default: {
      const Value v = Scalar(at, ValueEnd(at));
      if (v.is_double() && std::isnan(v.get_double())) return std::string();
      return std::nullopt;
    }
  }
}

std::string_view TextDoc::keyAt(size_t quote, std::string& scratch) const {
  const std::string_view raw = text_.substr(quote + 1, stringEnd(quote) - quote - 2);
  if (raw.find('\\') == std::string_view::npos) return raw;
  scratch.clear();
  AppendString(quote, scratch);
  return scratch;
}

size_t TextDoc::sortedKeys(size_t at, KeyList& list) const {
  // Calls each(key's opening quote, key as written) for every member, in
  // text order; returns one past the closing brace.
  auto walk = [this, at](auto&& each) {
    size_t i = skipSpace(at + 1);
    while (text_[i] == '"') {
      const size_t key_end = stringEnd(i);
      each(i, text_.substr(i + 1, key_end - i - 2));
      i = skipSpace(ValueEnd(skipSpace(skipSpace(key_end) + 1)));
      if (text_[i] == ',') i = skipSpace(i + 1);
    }
    return i + 1;
  };
  size_t count = 0;
  walk([&count](size_t, std::string_view) { ++count; });
  std::vector<uint32_t>& keys = list.keys;
  keys.reserve(count);  // (a large object's list is not grown in steps)
  bool in_order = true;  // and none escaped
  std::string_view last;
  const size_t end = walk([&](size_t quote, std::string_view key) {
    if (key.find('\\') != std::string_view::npos || (!keys.empty() && key < last)) {
      in_order = false;
    }
    last = key;
    keys.push_back(static_cast<uint32_t>(quote - at));  // (the text is at most kMaxText)
  });
  if (!in_order) {
    // Ties in text order: the last of a key given twice comes last.
    std::sort(keys.begin(), keys.end(), [&](uint32_t x, uint32_t y) {
      const std::string_view kx = keyAt(at + x, list.a), ky = keyAt(at + y, list.b);
      return kx < ky || (kx == ky && x < y);
    });
  }
  return end;
}

size_t TextDoc::WriteGeneric(size_t at, Writer& w) const {
  switch (text_[at]) {
    case '{': {
      // Keys sorted by bytes; of a key given more than once the last value
      // counts, as in a parsed object. The list is on the heap, and sorted
      // elsewhere: this recurses as deep as the text nests.
      const auto list = std::make_unique<KeyList>();
      const size_t end = sortedKeys(at, *list);
      const std::vector<uint32_t>& keys = list->keys;
      w.Raw("{");
      bool first = true;
      for (size_t k = 0; k < keys.size(); ++k) {
        const std::string_view key = keyAt(at + keys[k], list->a);
        if (k + 1 < keys.size() && keyAt(at + keys[k + 1], list->b) == key) continue;
        if (!first) w.Raw(",");
        first = false;
        w.String(key);
        w.Raw(":");
        WriteGeneric(skipSpace(skipSpace(stringEnd(at + keys[k])) + 1), w);
      }
      w.Raw("}");
      return end;
    }
    case '[': {
      w.Raw("[");
      size_t i = skipSpace(at + 1);
      if (text_[i] != ']') {
        for (;;) {
          i = skipSpace(WriteGeneric(i, w));
          if (text_[i] != ',') break;
          w.Raw(",");
          i = skipSpace(i + 1);
        }
      }
      w.Raw("]");
      return i + 1;
    }
    case '"': {
      const size_t end = stringEnd(at);
      std::string_view raw = text_.substr(at + 1, end - at - 2);
      if (raw.find('\\') == std::string_view::npos) {
        w.String(raw);
      } else {
        std::string s;
        AppendString(at, s);
        w.String(s);
      }
      return end;
    }
    default: {
      const size_t end = ValueEnd(at);
      const std::string_view number = text_.substr(at, end - at);
      const bool is_number = text_[at] == '-' || (text_[at] >= '0' && text_[at] <= '9');
      if (is_number && detail::NumberInPlainForm(number)) {
        w.Raw(number);  // written alike (a small integer, the usual number)
        return end;
      }
      Value v = Scalar(at, end);
      if (v.is_int64()) {
        w.Double(static_cast<double>(v.get_int64()));
      } else if (v.is_uint64()) {
        w.Double(static_cast<double>(v.get_uint64()));
      } else {
        w.Generic(v);
      }
      return end;
    }
  }
}

// v.doc must be set, so a default TextValue may not be passed.
std::string GenericText(const TextValue& v) {
  std::string out;
  out.reserve(v.end - v.at + 2);
  Writer w(out);
  v.doc->WriteGeneric(v.at, w);
  return out;
}

}  // namespace dovrin::json
