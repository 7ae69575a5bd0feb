// Ids as people type them: the whole id, or enough of its start to name one.
//
//   auto id = MatchIdPrefix("a889", {"a8891c2e-...", "b2d4..."}, "session");
//   // *id == "a8891c2e-..."; "a8" naming two ids fails and lists both
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace dovrin::cli {

// How many characters of an id tables and event lines show.
inline constexpr size_t kShortIdRunes = 8;

// The id of `known` that `typed` names: the one equal to it, else the only
// one that starts with it. `what` names the kind in messages ("session",
// "chain"). Fails with `unknown session "x"` when none matches, and with
// `session "a8" is ambiguous: it starts 2 sessions (a8891c2e, a8f0d13b);
// type more of it` when several do (each candidate cut to the shortest start
// that tells it from the others, at least kShortIdRunes characters).
Result<std::string> MatchIdPrefix(std::string_view typed, const std::vector<std::string>& known,
                                  std::string_view what);

// Whether s has the canonical form of a generated id (36 characters: lower
// or upper hex digits in groups of 8-4-4-4-12 joined by hyphens).
bool IsFullId(std::string_view s);

// The first kShortIdRunes characters of an id, for tables and event lines.
std::string ShortId(std::string_view id);

}  // namespace dovrin::cli
