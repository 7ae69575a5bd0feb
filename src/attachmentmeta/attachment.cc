/*
 * Turns a path into a filled-in Attachment, or an error. The path is made absolute, then looked up
 * with a single stat whose result gives the size and the directory flag and is handed on to
 * detectMIME. The name and MIME type found that way drive classify.
 */
#include "attachmentmeta/attachment.h"

#include <errno.h>
#include <sys/stat.h>

#include "attachmentmeta/classify.h"
#include "attachmentmeta/mime.h"
#include "support/paths.h"

namespace dovrin::attachmentmeta {

Result<Attachment> Inspect(std::string_view path) {
  auto abs = absolutePath(path);
  if (!abs) return Fail(Wrapf(abs.error(), "resolve attachment {}", Quote(path)));
  const std::string& p = *abs;

  struct stat st;
  // A NUL byte would silently cut the name short and inspect another file.
  int err = p.find('\0') != std::string::npos ? EINVAL : 0;
  if (err == 0 && ::stat(p.c_str(), &st) != 0) err = errno;
  if (err != 0) {
    return Fail(Wrapf(ErrnoError(fmt::format("stat {}", p), err, ErrnoCase::kLower),
                      "read attachment {}", Quote(p)));
  }
  const bool isDir = S_ISDIR(st.st_mode);
  if (!isDir && !S_ISREG(st.st_mode)) {
    return Failf("attachment is not a regular file or directory: {}", p);
  }

  Attachment a;
  a.Path = p;
  a.Name = baseName(p);
  a.MIMEType = detectMIME(p, st);
  // Reads a.Name and a.MIMEType, so both must be set before this call.
  Classification c = classify(a.Name, a.MIMEType, isDir);
  a.Kind = std::move(c.Kind);
  a.Category = std::move(c.Category);
  a.HandlingHint = std::move(c.HandlingHint);
  a.PreferredTools = std::move(c.PreferredTools);
  a.SizeBytes = static_cast<int64_t>(st.st_size);
  a.IsDirectory = isDir;
  return a;
}

}  // namespace dovrin::attachmentmeta
