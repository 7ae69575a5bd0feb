// Attachment inspection: what a file or directory attached to a message is.
//
//   Result<Attachment> a = Inspect("docs/report.pdf");
//   if (!a) return Fail(a.error());   // missing, not a file, ...
//   a->Category == "pdf"; a->Path == "/abs/docs/report.pdf";
//
// Inspection only looks: it reads file-system information and, when the
// extension does not tell the MIME type, the first 512 bytes of a regular
// file. Safe to call from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/error.h"
#include "support/json.h"

namespace dovrin::attachmentmeta {

// At most this many attachments travel with one message.
inline constexpr size_t kMaxAttachments = 16;

// A file or directory attached to a message. From a client only Path counts;
// Inspect fills in everything else.
struct Attachment {
  std::string Kind;       // "directory", "image", "audio", "video" or "file"
  std::string Category;   // see classify
  std::string Path;       // absolute and cleaned
  std::string Name;       // last element of Path
  std::string MIMEType;   // may carry parameters, such as a charset
  int64_t SizeBytes = 0;  // as the file system reports it, also for a directory
  bool IsDirectory = false;
  std::string HandlingHint;
  std::vector<std::string> PreferredTools;  // host agent tools, best first

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("kind", &Attachment::Kind),
        json::F("category", &Attachment::Category, json::kOmitEmpty),
        json::F("path", &Attachment::Path), json::F("name", &Attachment::Name),
        json::F("mime_type", &Attachment::MIMEType, json::kOmitEmpty),
        json::F("size_bytes", &Attachment::SizeBytes),
        json::F("is_directory", &Attachment::IsDirectory, json::kOmitEmpty),
        json::F("handling_hint", &Attachment::HandlingHint, json::kOmitEmpty),
        json::F("preferred_tools", &Attachment::PreferredTools, json::kOmitEmpty));
  }
};

// Describes the file or directory at path (made absolute against the current
// directory and cleaned; symbolic links are followed, but Path and Name keep
// the link's). Errors:
//   "resolve attachment %q: %w"  the current directory is unknown
//   "read attachment %q: %w"     the path cannot be looked up (missing, ...)
//   "attachment is not a regular file or directory: %s"  FIFO, device, socket
Result<Attachment> Inspect(std::string_view path);

}  // namespace dovrin::attachmentmeta
