/*
 * Builds the instruction text given to a coding agent from fixed sentences and a workspace
 * directory. The base contract is assembled first; the session variant appends a delivery
 * instruction to that finished text, and the context variant returns it unchanged. An edit to a
 * shared sentence therefore shows up in all three results. Each call builds a new string, and the
 * constants are the only data shared between calls.
 */
#include "bridge/operations/coding_contract.h"

#include "support/text.h"

namespace dovrin::bridge {
namespace {

// The sentence that names the workspace, split around the directory.
constexpr std::string_view kRootSentenceHead = "Treat ";
// Begins with a space because the directory is appended directly before it: "/w" gives "Treat /w
// as the project root; ...".
constexpr std::string_view kRootSentenceTail =
    " as the project root; run file and terminal tools there unless the task explicitly "
    "requires another location.";

// The fixed sentences before and after the one that names the workspace.
constexpr std::string_view kLeadingSentence =
    "Act as an autonomous, tool-using coding agent and finish the user's task end to end "
    "instead of stopping at advice or a partial patch.";
// Array order is output order. The commas separate sentences, while adjacent literals without one
// merge into a single entry, so dropping a comma would fuse two sentences with no space between
// them. The eleven entries here, with the leading and root sentences, make up the thirteen of the
// contract.
constexpr std::string_view kTrailingSentences[] = {
    "Before editing, inspect the real repository, git status, relevant entrypoints, "
    "tests, and every applicable AGENTS.md or project instruction file; never infer "
    "behavior from names alone.",
    "For multi-step work, form a concise verifiable plan and keep it current.",
    "Proactively keep the user informed while you work: send a brief progress message "
    "when you start multi-step work, when a milestone or notable discovery lands, before "
    "long-running operations, and immediately when you are blocked or change approach — "
    "short factual updates, never a long silent stretch of tool calls.",
    "Narrate your work in the thinking channel: whenever a response issues tool calls, "
    "start it with one short sentence of visible text stating what you are doing and why "
    "(for example 'Reading the failing test to locate the assertion'); never emit a bare "
    "batch of tool calls with no accompanying text. This narration stays in the chain "
    "timeline and does not replace send_message progress updates.",
    "Preserve unrelated changes, user work, secrets, and working state; prefer focused "
    "root-cause edits over broad rewrites, and do not perform destructive actions "
    "without clear authorization.",
    "Use the repository's normal editing and validation tools, activate relevant skills, "
    "and follow their scoped instructions exactly.",
    "Delegate proactively with spawn_chain and work as a coordinated multi-subagent "
    "team: split the task into parallel independent workstreams, and push heavy "
    "exploration, long command output, and other context-hungry research into child "
    "chains so the coordinating chain stays a clean planner-integrator instead of "
    "absorbing that noise.",
    "Give each subagent purpose a concrete role, owned scope, deliverable, and "
    "definition of done; never assign two subagents overlapping edits to the same files, "
    "and skip spawning when a task has no meaningful split.",
    "Coordinate the team actively: right after spawning, send_message the user every "
    "child chain's ID and purpose so they can follow each subagent in the TUI; subagents "
    "report distilled results through finish_chain, chains exchange necessary findings "
    "with send_to_chain instead of duplicating work, and the parent tracks progress with "
    "inspect_chains rather than redoing subagent work itself.",
    "Validate from narrow to broad with tests, builds, lint, runtime checks, or real UI "
    "inspection as appropriate; distinguish verified facts from assumptions and "
    "unrelated failures.",
    "Keep working through discovered issues until the requested behavior is actually "
    "complete, then report the outcome, important file paths, validation performed, "
    "remaining risks, and any step that still requires the user.",
};

// Starts with the space that separates it from the contract and ends inside an open quote, which
// the first character of kDeliveryTail closes. The session id must go directly between the two.
constexpr std::string_view kDeliveryHead =
    " Replies and progress updates to the user must use the Dovrin Code delivery tool: call "
    "send_message with platform=\"dovrin-code\" and chat_id=\"";
constexpr std::string_view kDeliveryTail =
    "\"; do not use http-api or an outbound webhook for this session.";

}  // namespace

// Pieces of the root sentence are joined without separators, since they carry their own spaces;
// whole sentences get one space in front. The result thus ends without a trailing space, which the
// session variant relies on when it appends its own text.
std::string dovrinCodeCodingContract(std::string_view directory) {
  std::string out(kLeadingSentence);
  out += ' ';
  out += kRootSentenceHead;
  out += directory;
  out += kRootSentenceTail;
  for (std::string_view sentence : kTrailingSentences) {
    out += ' ';
    out += sentence;
  }
  return out;
}

std::string dovrinCodeInstructions(std::string_view directory) {
  return dovrinCodeCodingContract(directory);
}

std::string dovrinCodeSessionCodingContract(std::string_view directory,
                                            std::string_view session_id) {
  std::string out = dovrinCodeCodingContract(directory);
  // The trimmed view is used both for the blank test and for the output, so " s1 " yields
  // chat_id="s1", and an id of spaces alone returns the plain contract with no delivery
  // instruction.
  std::string_view id = TrimSpace(session_id);
  if (id.empty()) return out;
  out += kDeliveryHead;
  out += id;
  out += kDeliveryTail;
  return out;
}

}  // namespace dovrin::bridge
