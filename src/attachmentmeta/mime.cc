/*
 * Finds a file's MIME type, going from the cheapest source to the dearest. detectMIME settles
 * directories from the stat result, then asks Lookup, which tries the built-in types before the
 * parsed table, and opens the file through sniffFile only when both come up empty. A failed open,
 * check or read while sniffing ends in the generic binary type, so callers get a type rather than
 * an error.
 */
#include "attachmentmeta/mime.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>
#include <utility>

#include "attachmentmeta/sniff.h"
#include "support/paths.h"
#include "support/text.h"

namespace dovrin::attachmentmeta {
namespace {

constexpr const char* kOctetStream = "application/octet-stream";

// Source-code and text types that must not depend on the system table, which
// maps some of these extensions to unrelated formats (".ts" to video, ".rs" to
// an XML format).
constexpr std::array<std::pair<std::string_view, std::string_view>, 52> kBuiltinTypes = {{
    {".go", "text/x-go"},
    {".py", "text/x-python"},
    {".js", "text/javascript"},
    {".jsx", "text/jsx"},
    {".ts", "text/x-typescript"},
    {".tsx", "text/tsx"},
    {".mjs", "text/javascript"},
    {".cjs", "text/javascript"},
    {".rs", "text/x-rust"},
    {".java", "text/x-java"},
    {".kt", "text/x-kotlin"},
    {".kts", "text/x-kotlin"},
    {".swift", "text/x-swift"},
    {".c", "text/x-csrc"},
    {".h", "text/x-chdr"},
    {".cc", "text/x-c++src"},
    {".cpp", "text/x-c++src"},
    {".hpp", "text/x-c++hdr"},
    {".cs", "text/x-csharp"},
    {".rb", "text/x-ruby"},
    {".php", "text/x-php"},
    {".scala", "text/x-scala"},
    {".sh", "text/x-sh"},
    {".bash", "text/x-sh"},
    {".zsh", "text/x-sh"},
    {".fish", "text/x-fish"},
    {".ps1", "text/x-powershell"},
    {".sql", "application/sql"},
    {".graphql", "application/graphql"},
    {".proto", "text/x-protobuf"},
    {".html", "text/html"},
    {".htm", "text/html"},
    {".css", "text/css"},
    {".scss", "text/x-scss"},
    {".sass", "text/x-sass"},
    {".less", "text/x-less"},
    {".vue", "text/x-vue"},
    {".svelte", "text/x-svelte"},
    {".json", "application/json"},
    {".jsonl", "application/jsonl"},
    {".yaml", "application/yaml"},
    {".yml", "application/yaml"},
    {".toml", "application/toml"},
    {".xml", "application/xml"},
    {".ini", "text/plain"},
    {".conf", "text/plain"},
    {".env", "text/plain"},
    {".md", "text/markdown"},
    {".mdx", "text/mdx"},
    {".txt", "text/plain"},
    {".log", "text/plain"},
    {".tex", "text/x-tex"},
}};

// Reads the first bytes of a regular file and sniffs them. The file is opened
// non-blocking and checked again after opening, because it may have been
// replaced by a FIFO or device since it was inspected.
std::string sniffFile(std::string_view path) {
  std::string p(path);
  // O_NOCTTY keeps a terminal device from becoming the controlling terminal, and O_CLOEXEC keeps
  // the descriptor out of programs started meanwhile by other threads.
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return kOctetStream;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kOctetStream;
  }
  char buf[kSniffLen];
  ssize_t n;
  do {
    // Only a read interrupted by a signal is repeated. A short read isn't topped up: whatever
    // arrived is sniffed.
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // Zero is an empty file, negative a failed read.
  if (n <= 0) return kOctetStream;
  return sniffContentType(std::string_view(buf, static_cast<size_t>(n)));
}

}  // namespace

MimeTable MimeTable::Parse(std::string_view text) {
  MimeTable t;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string type, ext;
    // A blank line fails the extraction, so type[0] is looked at only when type has a character.
    if (!(fields >> type) || type[0] == '#') continue;
    while (fields >> ext) {
      if (ext[0] == '#') break;
      // Keys get a dot and lower case to match what Lookup searches for: "text/html html HTM"
      // stores ".html" and ".htm".
      t.byExt_["." + AsciiLower(ext)] = type;
    }
  }
  return t;
}

const MimeTable& MimeTable::System() {
  static const MimeTable table = [] {
    std::ifstream f("/etc/mime.types");
    std::stringstream text;
    // If the file did not open, text stays empty and Parse returns an empty table; Lookup still
    // answers from the built-in types.
    if (f) text << f.rdbuf();
    return Parse(text.str());
  }();
  return table;
}

std::string MimeTable::Lookup(std::string_view ext) const {
  std::string key = AsciiLower(ext);
  for (const auto& [e, type] : kBuiltinTypes) {
    if (e == key) return std::string(type);
  }
  auto it = byExt_.find(key);
  return it == byExt_.end() ? std::string() : it->second;
}

std::string detectMIME(std::string_view path, const struct stat& info, const MimeTable& table) {
  if (S_ISDIR(info.st_mode)) return "inode/directory";
  std::string ext = fileExtension(baseName(path));
  // Only the last extension counts, so "a.tar.gz" is looked up as ".gz". A name without one, such
  // as "README", goes straight to sniffing.
  if (!ext.empty()) {
    std::string type = table.Lookup(ext);
    if (!type.empty()) return type;
  }
  return sniffFile(path);
}

}  // namespace dovrin::attachmentmeta
