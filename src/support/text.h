// Text helpers: Unicode-aware trimming and lengths over UTF-8.
//
// Lengths "in characters" count code points; an invalid byte counts as one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrin {

// True for the Unicode white space code points.
bool IsSpaceRune(char32_t r);
// s without Unicode white space at either end.
std::string_view TrimSpace(std::string_view s);
std::string TrimSpaceCopy(std::string_view s);
// Number of code points.
size_t RuneCount(std::string_view s);
// True when s is well-formed UTF-8.
bool ValidUTF8(std::string_view s);
// The first n code points of s (all of s when it is shorter).
std::string_view FirstRunes(std::string_view s, size_t n);
// The columns a terminal gives s: 2 for a wide character (East Asian wide
// and full-width ones, most emoji), 0 for a combining mark or another
// zero-width character, 1 for any other (an invalid byte or a control
// character included). The widths are the C library's for Unicode (its
// C.UTF-8 locale), whatever locale the process runs in; without that locale
// each code point counts one.
size_t DisplayWidth(std::string_view s);
// The longest start of s, in whole code points, at most n columns wide
// (DisplayWidth); zero-width characters right after it stay with it.
std::string_view FirstColumns(std::string_view s, size_t n);
// Decodes the code point at s[i]; sets len to its byte length (1 for an
// invalid byte, which decodes as U+FFFD).
char32_t DecodeRune(std::string_view s, size_t i, size_t& len);
// Appends the UTF-8 encoding of r.
void AppendRune(std::string& out, char32_t r);
// s with its ASCII letters in lower case (std::tolower byte by byte).
std::string AsciiLower(std::string_view s);

}  // namespace dovrin

namespace dovrin {

// The candidate a mistyped word most likely meant, for "did you mean"
// messages: the one fewest edits away (an insertion, a deletion, a change or
// a swap of two neighbours each count one; ASCII case is ignored), if that is
// at most 1 for words of up to three characters and max(2, a third of the
// length) for longer ones, or else the shortest one that
// starts with the word (three characters at least). Ties go to the earlier
// candidate; none when nothing is close.
std::optional<std::string> ClosestMatch(std::string_view word,
                                        const std::vector<std::string>& candidates);

}  // namespace dovrin
