// Text helpers: Unicode-aware trimming and lengths over UTF-8.
//
// Lengths "in characters" count code points; an invalid byte counts as one.
#pragma once

#include <string>
#include <string_view>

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
// Decodes the code point at s[i]; sets len to its byte length (1 for an
// invalid byte, which decodes as U+FFFD).
char32_t DecodeRune(std::string_view s, size_t i, size_t& len);
// Appends the UTF-8 encoding of r.
void AppendRune(std::string& out, char32_t r);

}  // namespace dovrin
