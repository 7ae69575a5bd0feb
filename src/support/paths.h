// Working-directory helpers.
//
// normalizeCWD is the one normaliser of working directories: every comparison
// of directories compares values that went through it.
#pragma once

#include <string>
#include <string_view>

namespace dovrin {

// Trims white space; "~" alone becomes the home directory; a leading "~/" or
// "~\" is replaced by the home directory. Unchanged (but trimmed) when the home
// directory is unknown ($HOME empty).
std::string expandUser(std::string_view path);

// Trim and expand, then (unless empty) make absolute against the current
// directory, resolve symbolic links when the path exists, and clean lexically.
std::string normalizeCWD(std::string_view path);

// Lexical cleaning: repeated separators collapsed, "." removed, ".." resolved,
// no trailing separator; "" becomes ".".
std::string CleanPath(std::string_view path);

// The user's home directory, or "" when unknown.
std::string HomeDir();

}  // namespace dovrin
