// JSON read where it lies: checked once, then walked without building values.
//
// A parsed json::Value costs many times its text (16 bytes a number, a
// string copied, an object's members in their own table), so a large
// document is better not built at all. TextDoc checks text exactly as Parse
// does (the same errors, the same repairs of text Boost refuses) and then
// serves its values as spans of the text; DecodeText decodes records straight
// from it, and a generic value can be written in its generic form
// (WriteGeneric) without ever being built:
//
//   auto doc = json::TextDoc::Read(line);
//   if (!doc) return Fail(doc.error());
//   json::TextValue root = doc->Root();
//   Status st = json::DecodeTextValue(root, record, json::GenericAs::kEncoded);  // support/json.h
//
// It stands on support/json_value.h alone; the record codec reads from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "support/json_value.h"

namespace dovrin::json {

class TextDoc;

// A JSON value left as text: the span [at, end) of a document. The document
// must outlive it. A default one, and the text null, count as absent.
// Written (WriteValue) as its generic value, as json::Any decoded from it
// with GenericAs::kEncoded writes it: a value only passed on can be written
// where it lies, as often as needed, without a copy of its own.
struct TextValue {
  const TextDoc* doc = nullptr;
  size_t at = 0;
  size_t end = 0;

  bool Absent() const;
  std::string_view text() const;
  // Fails with "json: number out of range in field <path>..." when the value
  // holds a number no double can hold (one that was marked, see
  // TextDoc::Read): a caller that uses the value as it is (writes it on)
  // checks it first; decoding it checks as it reads.
  Status InRange(std::string_view path) const;
};


class TextDoc {
 public:
  // The longest text read in place (4 GiB); a longer one fails.
  static constexpr size_t kMaxText = UINT32_MAX;
  // Checks text as Parse does, with the same errors. The document points
  // into text, which must outlive it, unless text had to be repaired (then
  // it holds the repaired copy).
  static Result<TextDoc> Read(std::string_view text, OutOfRange out_of_range = OutOfRange::kFail,
                              bool* marked = nullptr);

  // Only Read makes one (it builds it where its result lies, not moved
  // there: a document holds its root's members in place).
  class Making {
    Making() = default;
    friend class TextDoc;
  };
  explicit TextDoc(Making) {}

  TextDoc(TextDoc&&) = default;
  TextDoc& operator=(TextDoc&&) = default;
  TextDoc(const TextDoc&) = delete;
  TextDoc& operator=(const TextDoc&) = delete;

  // The whole document's value.
  TextValue Root() const { return TextValue{this, root_, root_end_}; }
  std::string_view text() const { return text_; }
  // True when some number in the text is beyond the range of a double (only
  // with OutOfRange::kMark): values that hold one fail where they are read.
  bool marked() const { return marked_; }
  char At(size_t at) const { return text_[at]; }
  // The value at `at` is {} (as written compactly).
  bool EmptyObjectAt(size_t at) const { return text_[at] == '{' && text_[at + 1] == '}'; }

  // One member of an object: its key as written (without the quotes) and
  // its value.
  struct Member {
    size_t key_at;
    size_t key_len;
    size_t value_at;
    size_t value_end;
    bool key_escaped;
  };
  // Held in place up to a record's usual number of members: walking an
  // object allocates nothing.
  using MemberList = boost::container::small_vector<Member, 12>;
  // The members of the object at `at`, in text order, duplicates included
  // (out is replaced); returns one past the object.
  size_t Members(size_t at, MemberList& out) const;
  // The key of m as a JSON parser gives it: escapes decoded into scratch
  // when it has some.
  std::string_view Key(const Member& m, std::string& scratch) const;
  // The elements of the array at `at`, in order: each(value_at, value_end).
  template <class Each>
  void Elements(size_t at, Each&& each) const;
  // The members of the object at `at` as a parsed object holds them: a key
  // given twice once, where it first stands, with its last value. Calls
  // each(key, member) until it returns false.
  template <class Each>
  void UniqueMembers(size_t at, Each&& each) const;

  // One past the value that starts at `at`.
  size_t ValueEnd(size_t at) const;
  // Appends the text of the string at `at` (escapes decoded).
  void AppendString(size_t at, std::string& out) const;
  // The value of the scalar at `at` as Parse would give it. A string or a
  // container gives a value of its kind only (an empty string, array or
  // object), for error messages.
  Value Scalar(size_t at, size_t end) const;
  // The span parsed into a value (numbers out of range marked).
  Result<Value> Parse(size_t at, size_t end) const;
  // Where in the value at `at` a number beyond the range of a double was
  // marked (the path FindOutOfRange gives for it parsed), or none.
  std::optional<std::string> FindOutOfRange(size_t at) const;
  // Writes the value at `at` as Writer::Generic writes it once parsed and
  // made generic (keys sorted and unique, numbers as doubles), compactly;
  // returns one past it.
  size_t WriteGeneric(size_t at, Writer& w) const;

 private:
  size_t skipSpace(size_t at) const;
  size_t stringEnd(size_t at) const;  // one past the closing quote
  // The key whose opening quote is at `quote`, escapes decoded into scratch
  // when it has some.
  std::string_view keyAt(size_t quote, std::string& scratch) const;
  // The members of an object listed by where their keys start past it (4
  // bytes a member, so that a large object passed on costs little beside its
  // text), sorted by key; keys already in order, as a Go host writes a map's,
  // are not sorted again. a and b are room for decoding escaped keys.
  struct KeyList {
    std::vector<uint32_t> keys;
    std::string a, b;
  };
  // Fills list for the object at `at`; returns one past the object. Kept out
  // of WriteGeneric, which recurses: its stack frame stays small.
  [[gnu::noinline]] size_t sortedKeys(size_t at, KeyList& list) const;
  void index();

  std::unique_ptr<std::string> repaired_;  // the repaired text, when there is one
  bool marked_ = false;
  std::string_view text_;
  size_t root_ = 0;
  size_t root_end_ = 0;
  // (start, one past the end) of every object and array that is a member's
  // value, by start: members are skipped without scanning their values.
  // Only a large document is indexed.
  std::vector<std::pair<size_t, size_t>> member_ends_;
};

template <class Each>
void TextDoc::Elements(size_t at, Each&& each) const {
  size_t i = skipSpace(at + 1);
  if (text_[i] == ']') return;
  for (;;) {
    const size_t end = ValueEnd(i);
    each(i, end);
    i = skipSpace(end);
    if (text_[i] != ',') return;
    i = skipSpace(i + 1);
  }
}

template <class Each>
void TextDoc::UniqueMembers(size_t at, Each&& each) const {
  // (The list is on the heap: a caller may recurse as deep as the text nests.)
  auto list = std::make_unique<MemberList>();
  MemberList& members = *list;
  Members(at, members);
  constexpr size_t kDone = static_cast<size_t>(-1);
  std::map<std::string, size_t, std::less<>> last;
  std::string scratch;
  for (size_t i = 0; i < members.size(); ++i) {
    last.insert_or_assign(std::string(Key(members[i], scratch)), i);
  }
  for (const auto& m : members) {
    auto it = last.find(Key(m, scratch));
    if (it->second == kDone) continue;
    const Member& value = members[it->second];
    it->second = kDone;
    if (!each(std::string_view(it->first), value)) return;
  }
}

// The generic encoding of v (what a json::Any holding it writes).
std::string GenericText(const TextValue& v);

namespace detail {

// True when the valid JSON number is in plain form: an integer of at most 15
// digits (which a double holds and writes alike), not -0. The generic
// encoding writes such a number as it stands.
inline bool NumberInPlainForm(std::string_view number) {
  const bool minus = number[0] == '-';
  const size_t digits = number.size() - (minus ? 1 : 0);
  if (digits > 15 || (minus && digits == 1 && number[1] == '0')) return false;
  return number.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace detail

}  // namespace dovrin::json
