/*
 * Resolves a typed id, whole or shortened, against a list of known ones, and shortens ids for
 * display. MatchIdPrefix collects the distinct ids that start with the typed text and succeeds
 * when exactly one remains; otherwise its error says what was typed.
 */
#include "cli/id_prefix.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "support/text.h"

namespace dovrin::cli {

namespace {

// The length of the start two ids share.
size_t CommonStart(std::string_view a, std::string_view b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

}  // namespace

Result<std::string> MatchIdPrefix(std::string_view typed, const std::vector<std::string>& known,
                                  std::string_view what) {
  std::vector<std::string> matches;
  for (const std::string& id : known) {
    // An exact match wins at once, even if longer ids also start with it.
    if (id == typed) return id;
    // Empty input matches no prefix, and an id listed twice counts once, so duplicates cannot make
    // it ambiguous.
    if (!typed.empty() && id.size() > typed.size() && id.compare(0, typed.size(), typed) == 0 &&
        std::find(matches.begin(), matches.end(), id) == matches.end()) {
      matches.push_back(id);
    }
  }
  if (matches.size() == 1) return matches.front();
  if (matches.empty()) return Failf("unknown {} {}", what, Quote(typed));
  // Each candidate as far as it takes to tell it from the others.
  std::vector<std::string> shown;
  for (const std::string& id : matches) {
    size_t need = kShortIdRunes;
    for (const std::string& other : matches) {
      // One character past the shared start tells two ids apart: "12345678a" and "12345678b" share
      // 8, so 9 are shown.
      if (&other != &id) need = std::max(need, CommonStart(id, other) + 1);
    }
    shown.push_back(need >= id.size() ? id : id.substr(0, need));
  }
  std::string list;
  for (const auto& s : shown) list += (list.empty() ? "" : ", ") + s;
  return Failf("{} {} is ambiguous: it starts {} {}s ({}); type more of it", what, Quote(typed),
               matches.size(), what, list);
}

bool IsFullId(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

std::string ShortId(std::string_view id) { return std::string(FirstRunes(id, kShortIdRunes)); }

}  // namespace dovrin::cli
