/*
 * Builds session titles from a directory, a session id and the first message, and recognises the
 * default ones. Both title builders take the project from projectNameFromCWD and join it to a
 * detail through composeSessionTitle; sessionTitleFromMessage falls back from text to attachment
 * to the default title. isDefaultSessionTitle rebuilds the default forms and compares, so a change
 * to how they are composed or shortened also changes which existing titles it recognises.
 */
#include "bridge/operations/titles.h"

#include "support/paths.h"
#include "support/text.h"

namespace dovrin::bridge {
namespace {

constexpr std::string_view kSeparator = " \u00B7 ";
constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kAttachmentMark = "\U0001F4CE ";
constexpr std::string_view kAttachedLinePrefix = "[attached ";

std::string lastElementOfCWD(std::string_view dir) {
  return baseName(normalizeCWD(dir));
}

// Trimmed, with each run of white space replaced by one space.
std::string collapseSpace(std::string_view text) {
  std::string_view s = TrimSpace(text);
  std::string out;
  out.reserve(s.size());
  bool inSpace = false;
  // White space is only noted here and written as one space before the next visible rune, so "a \t
  // b" gives "a b". Stepping by decoded rune keeps multi-byte characters whole.
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeRune(s, i, len);
    if (IsSpaceRune(r)) {
      inSpace = true;
    } else {
      if (inSpace) out += ' ';
      inSpace = false;
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string projectNameFromCWD(std::string_view dir) {
  std::string name = lastElementOfCWD(dir);
  if (name.empty() || name == "." || name == "/") name = std::string(TrimSpace(dir));
  if (name.empty()) name = "session";
  return name;
}

std::string shortSessionID(std::string_view sessionID) {
  return std::string(FirstRunes(TrimSpace(sessionID), 8));
}

std::string composeSessionTitle(std::string_view project, std::string_view detail) {
  project = TrimSpace(project);
  detail = TrimSpace(detail);
  if (project.empty()) return detail.empty() ? "session" : std::string(detail);
  if (detail.empty() || detail == project) return std::string(project);
  std::string title(project);
  title += kSeparator;
  title += detail;
  return title;
}

std::string clipSessionTitle(std::string_view text, int limit) {
  std::string s = collapseSpace(text);
  // With a limit of 40, a text of 40 code points is returned whole and one of 41 becomes its first
  // 39 plus the ellipsis.
  if (limit <= 0 || RuneCount(s) <= static_cast<size_t>(limit)) return s;
  if (limit == 1) return std::string(FirstRunes(s, 1));
  std::string out(FirstRunes(s, static_cast<size_t>(limit) - 1));
  out += kEllipsis;
  return out;
}

std::string firstMeaningfulLine(std::string_view text) {
  size_t start = 0;
  // start may equal the size: empty text, or text ending in a line feed, gets one last pass over
  // an empty line. The next start is then past the end, and the loop stops before substr could
  // throw.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = collapseSpace(text.substr(start, end - start));
    if (!line.empty() && !line.starts_with(kAttachedLinePrefix)) return line;
    start = end + 1;
  }
  return "";
}

std::string defaultSessionTitle(std::string_view dir, std::string_view sessionID) {
  std::string project = projectNameFromCWD(dir);
  std::string shortID = shortSessionID(sessionID);
  if (shortID.empty()) return project;
  return composeSessionTitle(project, shortID);
}

std::string sessionTitleFromMessage(std::string_view text,
                                    const std::vector<attachmentmeta::Attachment>& attachments,
                                    std::string_view dir, std::string_view sessionID) {
  std::string project = projectNameFromCWD(dir);
  std::string line = firstMeaningfulLine(text);
  if (!line.empty())
    return composeSessionTitle(project, clipSessionTitle(line, kSessionTitleLimit));
  if (!attachments.empty()) {
    const attachmentmeta::Attachment& first = attachments.front();
    std::string name(TrimSpace(first.Name));
    if (name.empty()) name = baseName(first.Path);
    if (!name.empty() && name != "." && name != "/") {
      // The mark counts as two code points of the limit, so a name of up to 38 fits and a longer
      // one keeps 37 before the ellipsis.
      std::string detail(kAttachmentMark);
      detail += name;
      return composeSessionTitle(project, clipSessionTitle(detail, kSessionTitleLimit));
    }
  }
  return defaultSessionTitle(dir, sessionID);
}

bool isDefaultSessionTitle(std::string_view title, std::string_view dir,
                           std::string_view sessionID) {
  title = TrimSpace(title);
  if (title.empty()) return true;
  std::string project = projectNameFromCWD(dir);
  if (title == project) return true;
  if (title == TrimSpace(dir)) return true;
  std::string shortID = shortSessionID(sessionID);
  if (!shortID.empty() && title == composeSessionTitle(project, shortID)) return true;
  // This can differ from project only where projectNameFromCWD fell back, for example when the
  // last element is ".".
  return title == lastElementOfCWD(dir);
}

}  // namespace dovrin::bridge
