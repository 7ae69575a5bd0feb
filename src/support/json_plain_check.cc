// The first pass over JSON text read where it lies, before Boost's parser
// would see it.
//
// Boost's parser is built to resume across buffers and to report where text
// went wrong; text from the host and clients is nearly always valid, small
// and plain. This pass accepts only what it can tell for certain and leaves
// every doubt to the full check, so it never has to be right about an error:
// each false is a "don't know". What it gives besides is the list of the
// root object's members, which reading a record would otherwise walk again,
// and whether text (and each root member's value) is in plain form: then a
// string's value is the bytes between its quotes, and the generic encoding
// is a copy of the text unless a string holds a byte the writer writes
// otherwise.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/json_text.h"

namespace dovrin::json::detail {

namespace {

// Nesting is followed in the bits of one word: deeper text goes to the full
// check (which allows far more).
constexpr int kMaxDepth = 64;
// Numbers longer than this go to the full check; at this length and with an
// exponent of at most two digits, every number is within a double's range.
constexpr ptrdiff_t kMaxNumber = 100;

// The scanners below take where to start and return one past what they read,
// or nullptr when the text is not what they read (or not for certain).

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Most text is written compactly: one compare tells there is no space.
inline const char* SkipSpace(const char* p, const char* end) {
  while (p < end && static_cast<unsigned char>(*p) <= ' ' &&
         (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) {
    ++p;
  }
  return p;
}

inline const char* SkipDigits(const char* p, const char* end) {
  while (p < end && IsDigit(*p)) ++p;
  return p;
}

// The escape at the backslash at p. Any escape of a UTF-16 surrogate but a
// pair is for the full check, which repairs lone halves.
const char* SkipEscape(const char* p, const char* end) {
  if (end - p < 2) return nullptr;
  switch (p[1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return p + 2;
    case 'u': {
      const std::string_view rest(p, static_cast<size_t>(end - p));
      const int unit = EscapedUnit(rest, 0);
      if (unit < 0) return nullptr;
      if (unit < 0xD800 || unit > 0xDFFF) return p + 6;
      if (unit > 0xDBFF) return nullptr;
      const int low = EscapedUnit(rest, 6);
      if (low < 0xDC00 || low > 0xDFFF) return nullptr;
      return p + 12;
    }
    default:
      return nullptr;
  }
}

// The first quote, backslash or control byte from p on, or end.
inline const char* NextStop(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
    const __m128i stops =
        _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                           _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    const auto lanes = static_cast<unsigned>(_mm_movemask_epi8(stops));
    if (lanes != 0) return p + __builtin_ctz(lanes);
    p += 16;
  }
#endif
  while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  return p;
}

// The string at the quote at p. Bytes from 0x80 are taken as they are (the
// parser allows invalid UTF-8); a control byte is an error. escaped tells
// whether the string had an escape. (In place: strings are most tokens, and
// most are short.)
[[gnu::always_inline]] inline const char* SkipString(const char* p, const char* end,
                                                     bool& escaped) {
  escaped = false;
  ++p;
  for (;;) {
    p = NextStop(p, end);
    if (p == end || static_cast<unsigned char>(*p) < 0x20) return nullptr;
    if (*p == '"') return p + 1;
    escaped = true;
    p = SkipEscape(p, end);
    if (p == nullptr) return nullptr;
  }
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]{1,2})?, no longer than
// kMaxNumber.
const char* SkipNumber(const char* p, const char* end) {
  const char* start = p;
  if (p < end && *p == '-') ++p;
  if (p == end || !IsDigit(*p)) return nullptr;
  p = *p == '0' ? p + 1 : SkipDigits(p, end);
  if (p < end && *p == '.') {
    const char* digits = p + 1;
    p = SkipDigits(digits, end);
    if (p == digits) return nullptr;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    const char* digits = p;
    p = SkipDigits(digits, end);
    if (p == digits || p - digits > 2) return nullptr;
  }
  return p - start <= kMaxNumber ? p : nullptr;
}

// The keys of an object are in byte order, each given once.
inline bool KeyFollows(std::string_view last, std::string_view key) { return last < key; }

inline const char* SkipWord(const char* p, const char* end, std::string_view word) {
  if (static_cast<size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) {
    return nullptr;
  }
  return p + word.size();
}

}  // namespace

bool PlainlyValid(std::string_view text, TextDoc::MemberList* root_members, bool* text_as_is) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = SkipSpace(begin, end);
  // The root's members are listed when it is an object and a list is asked for.
  const bool listing = root_members != nullptr && p < end && *p == '{';
  if (listing) root_members->clear();
  TextDoc::Member member{};  // the root's member being read
  uint64_t objects = 0;      // a bit for each open container, 1 for an object
  int depth = 0;
  bool escaped = false;
  bool key_next = false;  // a member of an object starts here
  // In plain form (see the header): all of text, and the root member's value
  // being read.
  bool plain = p == begin;
  bool member_plain = true;
  // The last key of each open object (so far), for their order.
  const char* last_key[kMaxDepth + 1];
  size_t last_key_len[kMaxDepth + 1];
  constexpr size_t kNoKey = static_cast<size_t>(-1);
  auto spaceAfter = [&](const char* q) {
    if (q == end || static_cast<unsigned char>(*q) > ' ') return q;  // compact text (or its end)
    const char* r = SkipSpace(q, end);
    if (r != q) plain = member_plain = false;
    return r;
  };
  for (;;) {
    if (key_next) {
      if (p == end || *p != '"') return false;
      const char* key = p + 1;
      p = SkipString(p, end, escaped);
      if (p == nullptr) return false;
      bool key_plain = !escaped;
      const std::string_view k(key, static_cast<size_t>(p - 1 - key));
      const bool root_key = depth == 1 && listing;
      if (root_key) {
        member.key_at = static_cast<size_t>(key - begin);
        member.key_len = k.size();
        member.key_escaped = escaped;
      }
      // (The order of the root's keys matters only for text as a whole.)
      if (!root_key || text_as_is != nullptr) {
        if (last_key_len[depth] != kNoKey &&
            !KeyFollows(std::string_view(last_key[depth], last_key_len[depth]), k)) {
          key_plain = false;
        }
        last_key[depth] = k.data();
        last_key_len[depth] = k.size();
      }
      if (!key_plain) plain = member_plain = false;
      p = spaceAfter(p);
      if (p == end || *p != ':') return false;
      p = spaceAfter(p + 1);
      if (root_key) {
        member.value_at = static_cast<size_t>(p - begin);
        member_plain = true;
      }
    }
    // A value starts here.
    if (p == end) return false;
    switch (*p) {
      case '{':
      case '[': {
        const bool object = *p == '{';
        if (depth == kMaxDepth) return false;
        p = spaceAfter(p + 1);
        if (p < end && *p == (object ? '}' : ']')) {
          ++p;
          break;  // empty: a value ended
        }
        objects = objects << 1 | (object ? 1 : 0);
        ++depth;
        last_key_len[depth] = kNoKey;
        key_next = object;
        continue;
      }
      case '"':
        p = SkipString(p, end, escaped);
        if (escaped) plain = member_plain = false;
        break;
      case 't':
        p = SkipWord(p, end, "true");
        break;
      case 'f':
        p = SkipWord(p, end, "false");
        break;
      case 'n':
        p = SkipWord(p, end, "null");
        break;
      default: {
        const char* number = p;
        p = SkipNumber(p, end);
        if (p != nullptr && !NumberInPlainForm({number, static_cast<size_t>(p - number)})) {
          plain = member_plain = false;
        }
      }
    }
    if (p == nullptr) return false;
    // A value ended: close the containers it ends, then go on to the next.
    for (;;) {
      if (depth == 1 && listing) {
        member.value_end = static_cast<size_t>(p - begin);
        member.value_plain = member_plain;
        root_members->push_back(member);
      }
      p = spaceAfter(p);
      if (depth == 0) {
        if (p != end) return false;
        if (text_as_is != nullptr) *text_as_is = plain && NoneWrittenOtherwise(text);
        return true;
      }
      if (p == end) return false;
      const bool object = (objects & 1) != 0;
      if (*p == ',') {
        p = spaceAfter(p + 1);
        key_next = object;
        break;
      }
      if (*p != (object ? '}' : ']')) return false;
      ++p;
      objects >>= 1;
      --depth;
    }
  }
}

}  // namespace dovrin::json::detail
