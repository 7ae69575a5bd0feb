/*
 * Splits and resolves path strings. The splitting works on the text alone, while absolutePath puts
 * the current directory in front of a relative path before cleaning it.
 */
#include "attachmentmeta/paths.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cctype>

#include "support/paths.h"

namespace dovrin::attachmentmeta {

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "///" has shrunk to "/" by now, which has no last element to cut out.
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string fileExtension(std::string_view path) {
  // Stops at the last slash, so "dir.d/file" gives "", while ".env" is all extension.
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

Result<std::string> absolutePath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  char* wd = ::getcwd(nullptr, 0);
  if (wd == nullptr) return Fail(ErrnoError("getwd", errno, ErrnoCase::kLower));
  std::string joined(wd);
  ::free(wd);
  // An empty path stands for the current directory itself.
  if (!path.empty()) {
    joined += '/';
    joined += path;
  }
  return CleanPath(joined);
}

}  // namespace dovrin::attachmentmeta
