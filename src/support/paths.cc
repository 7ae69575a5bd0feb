#include "support/paths.h"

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
  if (p.size() > 1 && p[1] != '/' && p[1] != '\\') return std::string(p);
  std::string home = HomeDir();
  if (home.empty()) return std::string(p);
  if (p.size() == 1) return home;
  std::string rest(p.substr(2));
  return CleanPath(home + "/" + rest);
}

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

std::string normalizeCWD(std::string_view raw) {
  std::string p = expandUser(raw);
  if (p.empty()) return p;
  std::string abs = p;
  if (p[0] != '/') {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) != nullptr) abs = CleanPath(std::string(buf) + "/" + p);
  } else {
    abs = CleanPath(p);
  }
  char resolved[PATH_MAX];
  if (::realpath(abs.c_str(), resolved) != nullptr) abs = resolved;
  return CleanPath(abs);
}

}  // namespace dovrin
