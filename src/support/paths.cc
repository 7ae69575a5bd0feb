/*
 * Expands, cleans and splits slash-separated paths. Most of it works on text alone; only
 * absolutePath and normalizeCWD ask the system, for the current directory and for resolved links.
 * normalizeCWD chains the others: home expansion, then an absolute path, then realpath.
 */
#include "support/paths.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "support/text.h"

namespace dovrin {

std::string HomeDir() {
  const char* h = std::getenv("HOME");
  return h ? std::string(h) : std::string();
}

std::string expandUser(std::string_view raw) {
  std::string_view p = TrimSpace(raw);
  if (p.empty() || p[0] != '~') return std::string(p);
  // "~name" is returned as it stands: other users' homes are not looked up.
  if (p.size() > 1 && p[1] != '/' && p[1] != '\\') return std::string(p);
  std::string home = HomeDir();
  if (home.empty()) return std::string(p);
  if (p.size() == 1) return home;
  std::string rest(p.substr(2));
  return CleanPath(home + "/" + rest);
}

// Keeps a stack of segments that ".." pops. "/a/../../c" gives "/c", as nothing lies above the
// root, while "a/../../c" gives "../c".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

// Scans back to the last dot of the final segment: "a.tar.gz" gives ".gz", ".profile" gives
// itself, and "x.d/file" gives nothing because the slash ends the search.
std::string fileExtension(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

Result<std::string> absolutePath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  // With a null buffer glibc allocates one of the needed size, which must be freed once copied.
  char* wd = ::getcwd(nullptr, 0);
  if (wd == nullptr) return Fail(ErrnoError("getwd", errno, ErrnoCase::kLower));
  std::string joined(wd);
  ::free(wd);
  if (!path.empty()) {
    joined += '/';
    joined += path;
  }
  return CleanPath(joined);
}

std::string normalizeCWD(std::string_view raw) {
  std::string p = expandUser(raw);
  // Blank input stays empty instead of turning into the current directory.
  if (p.empty()) return p;
  // Left relative (and uncleaned) when the current directory is unknown.
  std::string abs = absolutePath(p).value_or(p);
  char resolved[PATH_MAX];
  // realpath fails for a path that does not exist; the unresolved path is then kept.
  if (::realpath(abs.c_str(), resolved) != nullptr) abs = resolved;
  return CleanPath(abs);
}

}  // namespace dovrin
