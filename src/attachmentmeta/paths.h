// Path-name helpers shared by attachment inspection and its callers.
//
//   auto abs = absolutePath("notes/todo.md");  // "/current/dir/notes/todo.md"
//   baseName(*abs);                            // "todo.md"
//   fileExtension(*abs);                       // ".md"
//
// All functions are pure except absolutePath, which reads the process's
// current directory; all are safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace dovrin::attachmentmeta {

// The last element of path, trailing separators ignored: "" gives ".", and a
// path of separators only gives "/".
std::string baseName(std::string_view path);

// The text from the last "." of the last element to the end, or "" when the
// last element has no ".". The case is kept.
std::string fileExtension(std::string_view path);

// path made absolute against the process's current directory and cleaned
// lexically. Fails only when the current directory cannot be determined.
Result<std::string> absolutePath(std::string_view path);

}  // namespace dovrin::attachmentmeta
