// MIME type detection for attachments: by file extension first, by content
// when the extension says nothing.
//
//   struct stat st;  ::stat(path, &st);
//   std::string type = detectMIME(path, st);  // "text/x-typescript", "image/png", ...
//
// Extensions are looked up in a small built-in table of source-code and text
// types, then in the system's table (/etc/mime.types). The built-in table wins
// so that, for example, ".ts" is TypeScript and not an MPEG transport stream.
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>
#include <string_view>

namespace dovrin::attachmentmeta {

// A table of MIME types by extension. Immutable once built; safe to share
// between threads.
class MimeTable {
 public:
  MimeTable() = default;

  // A table from text in the mime.types format: a type, then the extensions
  // (without dots) that map to it, separated by white space; "#" starts a
  // comment. When an extension is listed twice, the later line wins.
  static MimeTable Parse(std::string_view text);

  // The table of /etc/mime.types, read once on first use (empty when the file
  // cannot be read). Lives for the whole process.
  static const MimeTable& System();

  // The type for ext (with its leading dot, any case): the built-in type when
  // there is one, else this table's, else "".
  std::string Lookup(std::string_view ext) const;

 private:
  std::map<std::string, std::string, std::less<>> byExt_;  // lower-case ".ext" -> type
};

// The MIME type of the file at path, whose file-system information is info:
// "inode/directory" for a directory; the type of the extension when the table
// knows it; otherwise the type sniffed from the first 512 bytes. A file that
// cannot be opened or read, that is empty, or that is no longer a regular file
// when opened gives "application/octet-stream". Never blocks on a FIFO or a
// device.
std::string detectMIME(std::string_view path, const struct stat& info,
                       const MimeTable& table = MimeTable::System());

}  // namespace dovrin::attachmentmeta
