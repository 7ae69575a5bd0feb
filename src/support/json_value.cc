// Parse, with its repairs and its exact numbers, and the writer.
#include "support/json_value.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <boost/json/basic_parser_impl.hpp>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dovrin::json {

// ---- writer ----

void Writer::Int(int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t u) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

void Writer::Double(double d) {
  if (!std::isfinite(d)) {
    // JSON has no spelling for these; null is the least surprising stand-in.
    out_ += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    size_t n = static_cast<size_t>(r.ptr - buf);
    // "1e-07" is written "1e-7".
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out_.append(buf, n);
  } else {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out_.append(buf, r.ptr);
  }
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size();
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    if (i + 1 < n && (b(i + 1) & 0xC0) == 0x80) return 2;
    return 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (i + 2 >= n) return 0;
    unsigned char c1 = b(i + 1);
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (i + 3 >= n) return 0;
    unsigned char c1 = b(i + 1);
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

namespace {

// ASCII bytes the writer must escape: control characters, the quote, the
// backslash, and <, > and & (kept out of HTML contexts).
constexpr std::array<bool, 128> EscapedASCII() {
  std::array<bool, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}
constexpr std::array<bool, 128> kEscapedASCII = EscapedASCII();

// True when one of the 8 bytes of w may need more than copying: a byte
// escaped above, or one of a multi-byte character. Never false when one
// does; now and then true when none does.
inline bool MayNeedWork(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  auto hasZero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  const uint64_t quoting = hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\'));
  const uint64_t html = hasZero(w ^ (kOnes * '<')) | hasZero(w ^ (kOnes * '>')) |
                        hasZero(w ^ (kOnes * '&'));
  return ((w & kHigh) | below_space | quoting | html) != 0;
}

#if defined(__SSE2__)
// The bytes of the 16 at p that need work, as 0xFF lanes.
inline __m128i WorkLanes16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Compared as signed bytes, those from 0x80 (of multi-byte characters)
  // are below space too.
  const __m128i below = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i quoting = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                       _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  const __m128i html = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                                 _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))),
                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return _mm_or_si128(below, _mm_or_si128(quoting, html));
}
#endif

// The scanners below keep the usual case, text of sixteen bytes or more,
// in a short run of code: one loop over sixteen-byte blocks and the last
// block. Long text (from kLongText bytes) and short text have their own
// paths out of line, so their code is not passed through for a short
// name or id.
constexpr size_t kLongText = 256;

bool NeedsWork(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c >= 0x80 || kEscapedASCII[c];
}

#if defined(__SSE2__)
// The bytes of sixteen that PlainLength stops at, as 0xFF lanes.
struct WorkLanes {
  __m128i operator()(const char* p) const { return WorkLanes16(p); }
};

// Past the 64-byte blocks from p on in which no lane is set, four blocks
// with one test: where it stops, a block has one, or fewer than 64 bytes
// are left. A fraction of the work per byte, which is what a long plain
// string costs.
template <class Lanes>
[[gnu::noinline]] const char* SkipClear64(const char* p, const char* end) {
  const Lanes lanes;
  for (; end - p >= 64; p += 64) {
    const __m128i any = _mm_or_si128(_mm_or_si128(lanes(p), lanes(p + 16)),
                                     _mm_or_si128(lanes(p + 32), lanes(p + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
  }
  return p;
}

// The first byte from p on whose lane is set, or end; end - p >= 16. The
// sixteen lanes are exact: the first set one is the answer.
template <class Lanes>
inline const char* FirstSet(const char* p, const char* end) {
  const Lanes lanes;
  if (end - p >= static_cast<ptrdiff_t>(kLongText)) p = SkipClear64<Lanes>(p, end);
  for (; end - p >= 16; p += 16) {
    const auto set = static_cast<unsigned>(_mm_movemask_epi8(lanes(p)));
    if (set != 0) return p + __builtin_ctz(set);
  }
  if (p == end) return end;
  // The rest, shorter than sixteen, in the last sixteen bytes, without the
  // lanes before it.
  const char* const last = end - 16;
  const auto set = static_cast<unsigned>(_mm_movemask_epi8(lanes(last))) >> (p - last);
  return set == 0 ? end : p + __builtin_ctz(set);
}
#endif

}  // namespace

namespace detail {

// PlainLength without the vector scanner, by eight bytes and one: used for
// text of fewer than sixteen bytes, on machines without SSE2, and as the
// reference the scanner is tested against.
[[gnu::noinline]] size_t PlainLengthScalar(std::string_view s, size_t i) {
  while (i + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    if (MayNeedWork(w)) break;
    i += 8;
  }
  while (i < s.size() && !NeedsWork(s[i])) ++i;
  return i;
}

size_t PlainLength(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  // Bytes that need work tend to come in runs (text in another script,
  // markup): the first is looked at alone before any block is.
  if (NeedsWork(s[i])) return i;
#if defined(__SSE2__)
  if (s.size() - i < 16) return PlainLengthScalar(s, i);
  return static_cast<size_t>(FirstSet<WorkLanes>(s.data() + i, s.data() + s.size()) - s.data());
#else
  return PlainLengthScalar(s, i);
#endif
}

}  // namespace detail

void Writer::String(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  size_t i = detail::PlainLength(s, 0);
  if (i == s.size()) {
    // The usual case, text written as it is: one append (short text is
    // quoted on the stack first).
    if (s.size() <= 62) {
      char quoted[64];
      quoted[0] = '"';
      std::memcpy(quoted + 1, s.data(), s.size());
      quoted[s.size() + 1] = '"';
      out_.append(quoted, s.size() + 2);
    } else {
      out_.reserve(out_.size() + s.size() + 2);
      out_ += '"';
      out_.append(s);
      out_ += '"';
    }
    return;
  }
  out_ += '"';
  // Escapes are gathered on the stack and appended many at a time: text
  // that is mostly escapes (markup, control bytes) would otherwise pay an
  // append for every byte. Runs of bytes written as they are go out in one
  // append, after the escapes before them.
  char esc[512];
  size_t nesc = 0;
  auto putEscape = [&](const char* e, size_t n) {
    if (nesc + n > sizeof esc) {
      out_.append(esc, nesc);
      nesc = 0;
    }
    for (size_t k = 0; k < n; ++k) esc[nesc + k] = e[k];
    nesc += n;
  };
  size_t run = 0;
  auto flush = [&] {
    if (i > run) {
      if (nesc > 0) out_.append(esc, nesc);
      nesc = 0;
      out_.append(s.data() + run, i - run);
    }
  };
  while (i < s.size()) {
    i = detail::PlainLength(s, i);
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"': putEscape("\\\"", 2); break;
        case '\\': putEscape("\\\\", 2); break;
        case '\n': putEscape("\\n", 2); break;
        case '\r': putEscape("\\r", 2); break;
        case '\t': putEscape("\\t", 2); break;
        case '\b': putEscape("\\b", 2); break;
        case '\f': putEscape("\\f", 2); break;
        default: {
          const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          putEscape(u, sizeof u);
        }
      }
      run = ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      flush();
      putEscape("\\ufffd", 6);
      run = ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush();
      putEscape(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
      i += n;
      run = i;
      continue;
    }
    i += n;
  }
  flush();
  if (nesc > 0) out_.append(esc, nesc);
  out_ += '"';
}

void Writer::breakLine() {
  if (indent_ <= 0) return;
  out_ += '\n';
  out_.append(static_cast<size_t>(indent_ * depth_), ' ');
}

void Writer::Generic(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: Null(); return;
    case boost::json::kind::bool_: Bool(v.get_bool()); return;
    case boost::json::kind::int64: Int(v.get_int64()); return;
    case boost::json::kind::uint64: Uint(v.get_uint64()); return;
    case boost::json::kind::double_: Double(v.get_double()); return;
    case boost::json::kind::string:
      String(std::string_view(v.get_string().data(), v.get_string().size()));
      return;
    case boost::json::kind::array: {
      const Array& a = v.get_array();
      out_ += '[';
      ++depth_;
      bool first = true;
      for (const auto& x : a) {
        if (!first) out_ += ',';
        first = false;
        breakLine();
        Generic(x);
      }
      --depth_;
      if (!a.empty()) breakLine();
      out_ += ']';
      return;
    }
    case boost::json::kind::object: GenericObject(v.get_object()); return;
  }
}

void Writer::GenericObject(const Object& o) {
  std::vector<const boost::json::key_value_pair*> kv;
  kv.reserve(o.size());
  for (const auto& e : o) kv.push_back(&e);
  std::sort(kv.begin(), kv.end(), [](auto* a, auto* b) {
    return std::string_view(a->key().data(), a->key().size()) <
           std::string_view(b->key().data(), b->key().size());
  });
  out_ += '{';
  ++depth_;
  bool first = true;
  for (auto* e : kv) {
    if (!first) out_ += ',';
    first = false;
    breakLine();
    String(std::string_view(e->key().data(), e->key().size()));
    out_ += indent_ > 0 ? ": " : ":";
    Generic(e->value());
  }
  --depth_;
  if (!kv.empty()) breakLine();
  out_ += '}';
}

void Writer::Ordered(const Value& v) {
  if (v.is_array()) {
    out_ += '[';
    bool first = true;
    for (const auto& x : v.get_array()) {
      if (!first) out_ += ',';
      first = false;
      Ordered(x);
    }
    out_ += ']';
  } else if (v.is_object()) {
    out_ += '{';
    bool first = true;
    for (const auto& e : v.get_object()) {
      if (!first) out_ += ',';
      first = false;
      String(std::string_view(e.key().data(), e.key().size()));
      out_ += ':';
      Ordered(e.value());
    }
    out_ += '}';
  } else {
    Generic(v);
  }
}

// ---- parser ----

namespace {

// The exact reading of a number Boost read as d, its text s (after the parts
// in `number`, which is cleared): from_chars is exact where Boost 1.81's
// fast path is not. A number beyond the range of a double (1e400) has no
// value to hold (read as infinity it would be written back as null): it is
// read as NaN when mark, else it is an error (false).
bool ExactDouble(std::string& number, double d, std::string_view s, bool mark, bool& marked,
                 double& out, boost::json::error_code& ec) {
  number.append(s.data(), s.size());
  double exact = d;
  auto r = std::from_chars(number.data(), number.data() + number.size(), exact);
  if (r.ec != std::errc()) exact = d;  // out of range: keep Boost's reading
  number.clear();
  if (!std::isfinite(exact)) {
    if (mark) {
      marked = true;
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    ec = boost::json::error::exponent_overflow;
    return false;
  }
  out = exact;
  return true;
}

// Builds a value like Boost's own parser does, but reads doubles exactly.
struct ExactHandler {
  static constexpr std::size_t max_object_size = Object::max_size();
  static constexpr std::size_t max_array_size = Array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  // basic_parser builds its handler from the storage argument.
  explicit ExactHandler(boost::json::storage_ptr sp) : st(std::move(sp)) {}

  boost::json::value_stack st;
  std::string number;  // parts of a number split across buffers
  bool mark_out_of_range = false;  // OutOfRange::kMark
  bool marked = false;             // a number was marked

  using ec_t = boost::json::error_code;
  using sv = boost::json::string_view;
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return true; }
  bool on_object_end(std::size_t n, ec_t&) { st.push_object(n); return true; }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(std::size_t n, ec_t&) { st.push_array(n); return true; }
  bool on_key_part(sv s, std::size_t, ec_t&) { st.push_chars(s); return true; }
  bool on_key(sv s, std::size_t, ec_t&) { st.push_key(s); return true; }
  bool on_string_part(sv s, std::size_t, ec_t&) { st.push_chars(s); return true; }
  bool on_string(sv s, std::size_t, ec_t&) { st.push_string(s); return true; }
  bool on_number_part(sv s, ec_t&) { number.append(s.data(), s.size()); return true; }
  bool on_int64(std::int64_t i, sv, ec_t&) { number.clear(); st.push_int64(i); return true; }
  bool on_uint64(std::uint64_t u, sv, ec_t&) { number.clear(); st.push_uint64(u); return true; }
  bool on_double(double d, sv s, ec_t& ec) {
    double exact = 0;
    if (!ExactDouble(number, d, std::string_view(s.data(), s.size()), mark_out_of_range, marked,
                     exact, ec)) {
      return false;
    }
    st.push_double(exact);
    return true;
  }
  bool on_bool(bool b, ec_t&) { st.push_bool(b); return true; }
  bool on_null(ec_t&) { st.push_null(); return true; }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

// Checks text as ExactHandler reads it, building nothing.
struct CheckingHandler {
  static constexpr std::size_t max_object_size = Object::max_size();
  static constexpr std::size_t max_array_size = Array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  explicit CheckingHandler(boost::json::storage_ptr) {}

  std::string number;
  bool mark_out_of_range = false;
  bool marked = false;

  using ec_t = boost::json::error_code;
  using sv = boost::json::string_view;
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return true; }
  bool on_object_end(std::size_t, ec_t&) { return true; }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(std::size_t, ec_t&) { return true; }
  bool on_key_part(sv, std::size_t, ec_t&) { return true; }
  bool on_key(sv, std::size_t, ec_t&) { return true; }
  bool on_string_part(sv, std::size_t, ec_t&) { return true; }
  bool on_string(sv, std::size_t, ec_t&) { return true; }
  bool on_number_part(sv s, ec_t&) { number.append(s.data(), s.size()); return true; }
  bool on_int64(std::int64_t, sv, ec_t&) { number.clear(); return true; }
  bool on_uint64(std::uint64_t, sv, ec_t&) { number.clear(); return true; }
  bool on_double(double d, sv s, ec_t& ec) {
    double exact = 0;
    return ExactDouble(number, d, std::string_view(s.data(), s.size()), mark_out_of_range, marked,
                       exact, ec);
  }
  bool on_bool(bool, ec_t&) { return true; }
  bool on_null(ec_t&) { return true; }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

boost::json::parse_options Options() {
  boost::json::parse_options o;
  o.max_depth = 10000;
  o.allow_invalid_utf8 = true;  // invalid bytes are written back as U+FFFD
  return o;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The UTF-16 unit of the escape "\uXXXX" at text[i], or -1 when there is none.
int EscapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!IsHex(text[k])) return -1;
    unit = unit * 16 + (text[k] <= '9' ? text[k] - '0' : (text[k] | 0x20) - 'a' + 10);
  }
  return unit;
}

// Length of the number token at text[i] (a '-' or a digit) and whether its
// exponent has ten digits or more: Boost gives up on such exponents, though
// the number is valid JSON (beyond the range of a double, or zero).
size_t NumberToken(std::string_view text, size_t i, bool* huge_exponent, bool* negative_exponent,
                   bool* zero) {
  auto digits = [&](size_t& k, bool* all_zero) {
    size_t n = 0;
    for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k, ++n) {
      if (all_zero != nullptr && text[k] != '0') *all_zero = false;
    }
    return n;
  };
  size_t k = i;
  if (text[k] == '-') ++k;
  *zero = true;
  digits(k, zero);
  if (k < text.size() && text[k] == '.') digits(++k, zero);
  *huge_exponent = *negative_exponent = false;
  if (k < text.size() && (text[k] == 'e' || text[k] == 'E')) {
    ++k;
    if (k < text.size() && (text[k] == '+' || text[k] == '-'))
      *negative_exponent = text[k++] == '-';
    while (k < text.size() && text[k] == '0') ++k;
    *huge_exponent = digits(k, nullptr) >= 10;
  }
  return k - i;
}

// A copy of text that Boost can read, when text is valid JSON it refuses:
// a lone surrogate escape becomes "\ufffd", and a number with a ten-digit
// exponent becomes the number it stands for (0.0, or 1e400, which Parse
// handles as beyond the range), padded with spaces. Offsets do not move, so
// errors still point into text. None when nothing needed changing.
std::optional<std::string> Repaired(std::string_view text) {
  std::optional<std::string> out;
  auto put = [&](size_t at, std::string_view with) {
    if (!out) out.emplace(text);
    out->replace(at, with.size(), with);
  };
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      if (c == '"') in_string = false;
      if (c != '\\') {
        ++i;
        continue;
      }
      const int unit = EscapedUnit(text, i);
      if (unit < 0xD800 || unit > 0xDFFF) {
        i += unit < 0 ? 2 : 6;
        continue;
      }
      const int next = unit <= 0xDBFF ? EscapedUnit(text, i + 6) : -1;
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 12;  // a pair
        continue;
      }
      put(i, "\\ufffd");
      i += 6;
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      bool huge = false, negative_exponent = false, zero = false;
      const size_t len = NumberToken(text, i, &huge, &negative_exponent, &zero);
      if (huge) {
        std::string with = zero || negative_exponent ? "0.0" : "1e400";
        if (c == '-') with.insert(0, 1, '-');
        with.resize(len, ' ');
        put(i, with);
      }
      i += len;
    } else {
      ++i;
    }
  }
  return out;
}

// Runs Boost's parser with handler H over text; fails as Parse does.
template <class H>
Status RunParser(boost::json::basic_parser<H>& p, std::string_view text, OutOfRange out_of_range,
                 boost::json::error_code& ec) {
  p.handler().mark_out_of_range = out_of_range == OutOfRange::kMark;
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = boost::json::error::extra_data;
  if (ec) return Failf("invalid JSON: {} at offset {}", ec.message(), n);
  return Ok();
}

Result<Value> ParseOnce(std::string_view text, OutOfRange out_of_range, bool* marked,
                        boost::json::error_code& ec) {
  boost::json::basic_parser<ExactHandler> p(Options(), boost::json::storage_ptr());
  p.handler().st.reset();
  if (auto st = RunParser(p, text, out_of_range, ec); !st) return Fail(st.error());
  if (marked != nullptr) *marked = p.handler().marked;
  return p.handler().st.release();
}

Status CheckOnce(std::string_view text, OutOfRange out_of_range, bool* marked,
                 boost::json::error_code& ec) {
  boost::json::basic_parser<CheckingHandler> p(Options(), boost::json::storage_ptr());
  if (auto st = RunParser(p, text, out_of_range, ec); !st) return st;
  if (marked != nullptr) *marked = p.handler().marked;
  return Ok();
}

}  // namespace

Result<Value> Parse(std::string_view text, OutOfRange out_of_range, bool* marked) {
  if (marked != nullptr) *marked = false;
  boost::json::error_code ec;
  auto v = ParseOnce(text, out_of_range, marked, ec);
  // Repairing costs a pass over the text, so only text Boost refused pays it.
  if (v) return v;
  if (auto repaired = Repaired(text)) return ParseOnce(*repaired, out_of_range, marked, ec);
  return v;
}

namespace detail {

Result<std::optional<std::string>> Check(std::string_view text, OutOfRange out_of_range,
                                         bool* marked) {
  if (marked != nullptr) *marked = false;
  boost::json::error_code ec;
  auto st = CheckOnce(text, out_of_range, marked, ec);
  if (st) return std::optional<std::string>();
  auto repaired = Repaired(text);
  if (!repaired) return Fail(st.error());
  if (auto again = CheckOnce(*repaired, out_of_range, marked, ec); !again) {
    return Fail(again.error());
  }
  return repaired;
}

}  // namespace detail

std::optional<std::string> FindOutOfRange(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::double_:
      if (std::isnan(v.get_double())) return std::string();
      return std::nullopt;
    case boost::json::kind::array: {
      const Array& a = v.get_array();
      for (size_t i = 0; i < a.size(); ++i) {
        if (auto at = FindOutOfRange(a[i])) {
          return at->empty() ? std::to_string(i) : std::to_string(i) + "." + *at;
        }
      }
      return std::nullopt;
    }
    case boost::json::kind::object:
      for (const auto& e : v.get_object()) {
        if (auto at = FindOutOfRange(e.value())) {
          std::string key(e.key());
          return at->empty() ? key : key + "." + *at;
        }
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

Value ToGeneric(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64: return Value(static_cast<double>(v.get_int64()));
    case boost::json::kind::uint64: return Value(static_cast<double>(v.get_uint64()));
    case boost::json::kind::array: {
      Array a;
      a.reserve(v.get_array().size());
      for (const auto& x : v.get_array()) a.push_back(ToGeneric(x));
      return a;
    }
    case boost::json::kind::object: {
      Object o;
      o.reserve(v.get_object().size());
      for (const auto& e : v.get_object()) o.emplace(e.key(), ToGeneric(e.value()));
      return o;
    }
    default: return v;
  }
}

namespace detail {

Error OutOfRangeError(std::string_view path) {
  if (path.empty()) return Errorf("json: number out of range");
  return Errorf("json: number out of range in field {}", path);
}

}  // namespace detail

}  // namespace dovrin::json
