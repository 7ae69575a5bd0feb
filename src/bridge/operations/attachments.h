// The attachment list of a message, resolved and inspected.
//
//   auto list = normalizeAttachments(params.Attachments, params.CWD);
//   if (!list) return Fail(list.error());
//
// Safe to call from any number of threads at once (it reads the file system
// and the process's current directory only).
#pragma once

#include <string_view>
#include <vector>

#include "attachmentmeta/attachment.h"
#include "support/error.h"

namespace dovrin::bridge {

// Resolves every attachment's Path (trimmed; a relative one joined to cwd,
// the working directory the client sent, then made absolute and cleaned) and
// inspects it; everything else the client sent is replaced by the inspection.
// A path that occurred earlier in the list is skipped. Returns the attachments
// in order of first occurrence, or the first error, and then nothing:
//   "too many attachments: %d exceeds %d"  more than 16 given (duplicates count)
//   "attachment path is required"          a blank path
//   "resolve attachment %q: %w"            the current directory is unknown
//   and the errors of attachmentmeta::Inspect.
Result<std::vector<attachmentmeta::Attachment>> normalizeAttachments(
    const std::vector<attachmentmeta::Attachment>& attachments, std::string_view cwd);

}  // namespace dovrin::bridge
