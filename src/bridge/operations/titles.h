// Session titles: "project" or "project · detail" (a middle dot between
// spaces), where the detail is a short session id for a new session and the
// first meaningful line of the first message afterwards.
//
//   defaultSessionTitle("/home/ana/shop", "1a2b3c4d-9f0e-...");   // "shop · 1a2b3c4d"
//   sessionTitleFromMessage("Fix the login form\n...", {}, "/home/ana/shop", id);
//                                                                 // "shop · Fix the login form"
//
// Lengths count Unicode code points. The functions have no side effects beyond
// reading the file system to normalise directories, never fail, and are safe
// from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "attachmentmeta/attachment.h"

namespace dovrin::bridge {

// The longest detail taken from a message, in code points.
inline constexpr int kSessionTitleLimit = 40;

// The last element of the normalised directory; the trimmed directory when
// that element is empty, "." or "/"; "session" when that is empty too.
std::string projectNameFromCWD(std::string_view dir);

// The trimmed id cut to its first 8 code points.
std::string shortSessionID(std::string_view sessionID);

// "project · detail", or just the one that is not empty, or just the project
// when both are equal; "session" when both are empty. Both are trimmed.
std::string composeSessionTitle(std::string_view project, std::string_view detail);

// The text trimmed, with every run of white space made one space, and, when
// limit is positive and the text longer, cut to exactly limit code points, the
// last being "…" (a limit of 1 keeps the first code point alone).
std::string clipSessionTitle(std::string_view text, int limit);

// The first line (split at line feeds) that, with white space collapsed as by
// clipSessionTitle, is neither empty nor starts with "[attached "; "" if none.
std::string firstMeaningfulLine(std::string_view text);

// The title a new session gets: project and short id, or the project alone
// when the id is blank.
std::string defaultSessionTitle(std::string_view dir, std::string_view sessionID);

// The title after a message: project and the message's first meaningful line
// (clipped); else project and "📎 " with the first attachment's name (clipped
// together); else the default title.
std::string sessionTitleFromMessage(std::string_view text,
                                    const std::vector<attachmentmeta::Attachment>& attachments,
                                    std::string_view dir, std::string_view sessionID);

// Whether title (trimmed) is one of the forms a session has before any
// message named it: empty, the project name, the trimmed directory, the
// default title, or the last element of the normalised directory.
bool isDefaultSessionTitle(std::string_view title, std::string_view dir,
                           std::string_view sessionID);

}  // namespace dovrin::bridge
