// The project instruction snapshot: a bounded, read-only copy of a repository's
// own instruction files (AGENTS.md, CLAUDE.md, GEMINI.md,
// .github/copilot-instructions.md, .dovrin-code.md) found between the
// repository root and a working directory, with a summary the client can show
// and a fingerprint of what was included.
//
//   projectInstructionSnapshot snap = loadProjectInstructionSnapshot(cwd);
//   std::string json = json::Encode(snap.Context);         // what the client sees
//   std::string purpose = projectInstructionPurpose(snap);  // what the agent sees
//
// Every function here only reads the file system, keeps no state and is safe
// to call from any number of threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/session_records.h"

namespace dovrin::bridge {

struct projectInstructionDocument {
  protocol::InstructionSource Source;
  std::string Content;  // the included text
};

struct projectInstructionSnapshot {
  protocol::WorkspaceContext Context;                 // what clients see of it
  std::vector<projectInstructionDocument> Documents;  // in inclusion order
};

// Limits that keep the purpose text and the hello reply bounded whatever the
// repository holds.
inline constexpr int64_t kProjectInstructionTotalBytes = 18432;
inline constexpr int64_t kProjectInstructionFileBytes = 8192;
inline constexpr size_t kProjectInstructionMaxFiles = 24;
inline constexpr std::string_view kInstructionTruncationMarker = "\n[truncated by Dovrin Code]";

// Takes the snapshot for a working directory. Never fails: unreadable, special
// or malformed files are left out. CWD and ProjectRoot are always filled in
// (empty only for an empty directory).
projectInstructionSnapshot loadProjectInstructionSnapshot(std::string_view directory);

// The nearest directory, from the normalised `directory` upwards, holding an
// entry named ".git" of any type (a link is not followed); the normalised
// directory itself when there is none; "" for an empty directory.
std::string findProjectRoot(std::string_view directory);

// The directories to search, from `root` down to `directory`, root first.
// Only `directory` when it is not inside `root`; only `root` when they match.
std::vector<std::string> projectScopeDirectories(std::string_view root, std::string_view directory);

// Candidate instruction file paths, broad (root) to specific (directory),
// without repeats. .github/copilot-instructions.md is looked for in the root
// only.
std::vector<std::string> projectInstructionCandidates(std::string_view root,
                                                      std::string_view directory);

// Reads one candidate, including at most `limit` bytes of text. Returns
// nothing when the file is not included: limit <= 0; not a regular file (links
// are not followed, FIFOs and devices are never read); unreadable; empty after
// trimming; a zero byte or invalid UTF-8 in what was read. A character split
// by the read limit does not count as invalid UTF-8: it is simply not included.
std::optional<projectInstructionDocument> readProjectInstruction(std::string_view path,
                                                                 std::string_view root,
                                                                 int64_t limit);

struct truncatedInstruction {
  std::string Text;
  bool Cut = false;
};

// Fits `text` into `limit` bytes. Text that fits is kept whole. Otherwise the
// result is cut (never splitting a UTF-8 character), trimmed and ends with the
// truncation marker; with a limit of at most the marker's length it is just
// the marker's first `limit` bytes.
truncatedInstruction truncateInstructionText(std::string_view text, int64_t limit);

// The snapshot as a block of a chain purpose; "" when no file was included.
std::string projectInstructionPurpose(const projectInstructionSnapshot& snapshot);

}  // namespace dovrin::bridge
