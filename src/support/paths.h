// Path helpers: the one place that takes path names apart and puts them
// together.
//
//   normalizeCWD("~/src/app/");        // "/home/me/src/app", links resolved
//   auto abs = absolutePath("notes/todo.md");  // "/current/dir/notes/todo.md"
//   baseName(*abs);                    // "todo.md"
//   fileExtension(*abs);               // ".md"
//
// normalizeCWD is the one normaliser of working directories: every comparison
// of directories compares values that went through it. Everything here is
// lexical except normalizeCWD and absolutePath, which read the current
// directory (normalizeCWD also resolves links), and expandUser and HomeDir,
// which read $HOME. All are safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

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

// The last element of path, trailing separators ignored: "" gives ".", and a
// path of separators only gives "/".
std::string baseName(std::string_view path);

// The text from the last "." of the last element to the end, or "" when the
// last element has no ".". The case is kept.
std::string fileExtension(std::string_view path);

// path made absolute against the process's current directory and cleaned
// lexically. Fails only when the current directory cannot be determined.
Result<std::string> absolutePath(std::string_view path);

// The user's home directory, or "" when unknown.
std::string HomeDir();

}  // namespace dovrin
