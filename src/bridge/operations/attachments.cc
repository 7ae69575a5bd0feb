/*
 * Turns the attachment paths a client sent into inspected attachments, one for each distinct
 * absolute path. Nothing but the path is read from the given entries.
 */
#include "bridge/operations/attachments.h"

#include <set>
#include <string>

#include "support/paths.h"
#include "support/text.h"

namespace dovrin::bridge {

using attachmentmeta::Attachment;

Result<std::vector<Attachment>> normalizeAttachments(const std::vector<Attachment>& attachments,
                                                     std::string_view cwd) {
  if (attachments.size() > attachmentmeta::kMaxAttachments) {
    return Failf("too many attachments: {} exceeds {}", attachments.size(),
                 attachmentmeta::kMaxAttachments);
  }
  std::vector<Attachment> out;
  std::set<std::string, std::less<>> seen;
  for (const Attachment& given : attachments) {
    std::string path(TrimSpace(given.Path));
    if (path.empty()) return Failf("attachment path is required");
    // With cwd "/w", "a/../b.txt" becomes "/w/b.txt". When cwd is empty, a relative path goes to
    // absolutePath unchanged.
    if (path[0] != '/' && !cwd.empty()) path = CleanPath(std::string(cwd) + "/" + path);
    auto abs = absolutePath(path);
    if (!abs) return Fail(Wrapf(abs.error(), "resolve attachment {}", Quote(given.Path)));
    // Comparing absolute paths makes "b.txt" and "/w/b.txt" duplicates under cwd "/w"; the repeat
    // is dropped before it is inspected.
    if (!seen.insert(*abs).second) continue;
    auto inspected = attachmentmeta::Inspect(*abs);
    if (!inspected) return Fail(inspected.error());
    out.push_back(std::move(*inspected));
  }
  return out;
}

}  // namespace dovrin::bridge
