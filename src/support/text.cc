/*
 * Decodes, encodes and measures UTF-8 one code point at a time, and picks the candidate nearest to
 * a mistyped word. The forward walks over a string advance by the length DecodeRune reports, which
 * is at least 1, so they end on malformed input too. An invalid byte comes back as U+FFFD with
 * length 1, while a real U+FFFD has length 3; validation tells them apart by that length.
 * Functions that return a string_view give a slice of their argument, valid only as long as its
 * bytes are.
 */
#include "support/text.h"

#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <cctype>

namespace dovrin {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+200B, the zero-width space, lies just past this range and does not count as space.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The caller must pass i < s.size(), since the first byte is read unchecked.
char32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size();
  len = 1;
  if (c < 0x80) return c;
  // The bound is tested before the byte is read, so a sequence cut off by the end of s is invalid
  // rather than read past.
  auto cont = [&](size_t k) { return k < n && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong forms of ASCII, so leads begin at C2. C3 A9 gives (3 << 6)
  // | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    len = 2;
    return (char32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    char32_t r = (char32_t(c & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    // Refuses overlong forms (E0 80 80 would give 0) and surrogates (ED A0 80 would give 0xD800).
    // len is still 1 then, so the caller resumes at the very next byte.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      len = 3;
      return r;
    }
    return 0xFFFD;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    char32_t r = (char32_t(c & 0x07) << 18) | (char32_t(b(i + 1) & 0x3F) << 12) |
                 (char32_t(b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    // F4 90 80 80 would give 0x110000, past the last code point, and falls through to the invalid
    // result.
    if (r >= 0x10000 && r <= 0x10FFFF) {
      len = 4;
      return r;
    }
  }
  return 0xFFFD;
}

// The size of r picks one to four bytes: 0x20AC becomes E2 82 AC.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    char32_t r = DecodeRune(s, start, len);
    if (!IsSpaceRune(r) || (r == 0xFFFD && len == 1)) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80 && end - p < 4) --p;
    size_t len;
    char32_t r = DecodeRune(s, p, len);
    // The code point must end exactly at end. For a space followed by a stray 0x80, p steps back
    // to the space, whose length 1 stops short of end, so both bytes stay.
    if (p + len != end) {
      break;  // an invalid trailing byte is not space
    }
    if (!IsSpaceRune(r)) break;
    end = p;
  }
  return s.substr(start, end - start);
}

std::string TrimSpaceCopy(std::string_view s) { return std::string(TrimSpace(s)); }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    DecodeRune(s, i, len);
    i += len;
    ++n;
  }
  return n;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeRune(s, i, len);
    if (r == 0xFFFD && len == 1) return false;
    i += len;
  }
  return true;
}

std::string_view FirstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    size_t len;
    DecodeRune(s, i, len);
    i += len;
  }
  return s.substr(0, i);
}

namespace {

// Calls each(byte offset, byte length, columns) for every code point of s,
// until it returns false. The widths come from C.UTF-8 set for this thread
// alone while s is walked (wcwidth reads the thread's locale).
template <class Each>
void EachWidth(std::string_view s, Each&& each) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  // uselocale returns the locale it replaced, so a zero value here means that nothing was switched
  // and nothing needs restoring.
  const locale_t before = utf8 != locale_t{} ? ::uselocale(utf8) : locale_t{};
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const char32_t r = DecodeRune(s, i, len);
    size_t columns = 1;
    if (r >= 0x80 && utf8 != locale_t{}) {
      const int w = ::wcwidth(static_cast<wchar_t>(r));
      // wcwidth gives -1 for a character it deems unprintable; that one keeps the default of one
      // column.
      if (w >= 0) columns = static_cast<size_t>(w);
    }
    // Leaves the loop rather than the function, so that the thread's locale is still put back.
    if (!each(i, len, columns)) break;
    i += len;
  }
  if (before != locale_t{}) ::uselocale(before);
}

}  // namespace

size_t DisplayWidth(std::string_view s) {
  size_t columns = 0;
  EachWidth(s, [&](size_t, size_t, size_t w) {
    columns += w;
    return true;
  });
  return columns;
}

std::string_view FirstColumns(std::string_view s, size_t n) {
  size_t end = 0, columns = 0;
  EachWidth(s, [&](size_t at, size_t len, size_t w) {
    // Tested before adding: with n = 3 and two wide characters, the second would make 4, so the
    // result is 2 columns wide.
    if (columns + w > n) return false;
    columns += w;
    end = at + len;
    return true;
  });
  return s.substr(0, end);
}

}  // namespace dovrin

namespace dovrin {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Optimal string alignment distance, ASCII case ignored.
size_t EditDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i bytes of a and the first j bytes of b.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two neighbours swapped cost one edit: "ab" to "ba" is 2 by the line above, but d[0][0] + 1
      // = 1 here.
      if (i > 1 && j > 1 && Lower(a[i - 1]) == Lower(b[j - 2]) &&
          Lower(a[i - 2]) == Lower(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::string> ClosestMatch(std::string_view word,
                                        const std::vector<std::string>& candidates) {
  // Sizes are in bytes: 3 allows one edit, 4 to 8 allow two, 9 allows three.
  const size_t limit = word.size() <= 3 ? 1 : std::max<size_t>(2, word.size() / 3);
  const std::string* best = nullptr;
  // Starting one past the limit lets the strict comparisons below accept a distance equal to it
  // and keep the earlier of two equals.
  size_t best_distance = limit + 1;
  for (const auto& c : candidates) {
    // Far longer or shorter candidates cannot be close; skip the table.
    const size_t gap = c.size() > word.size() ? c.size() - word.size() : word.size() - c.size();
    if (gap >= best_distance) continue;
    const size_t d = EditDistance(word, c);
    if (d < best_distance) {
      best = &c;
      best_distance = d;
    }
  }
  if (best != nullptr) return *best;
  if (word.size() < 3) return std::nullopt;
  // Reached only when no candidate was within the limit: "conf" is 9 bytes shorter than
  // "configuration", yet finds it here. Unlike the distance, this comparison respects case.
  for (const auto& c : candidates) {
    if (c.size() > word.size() && c.compare(0, word.size(), word) == 0 &&
        (best == nullptr || c.size() < best->size())) {
      best = &c;
    }
  }
  if (best != nullptr) return *best;
  return std::nullopt;
}

}  // namespace dovrin
