// The coding contract: the working rules an autonomous coding agent is given
// for a workspace, and, for a session's chain, how it must deliver replies.
//
//   std::string purpose_block = dovrinCodeSessionCodingContract(cwd, session.ID);
//   std::string context_instructions = dovrinCodeInstructions(cwd);
//
// Pure functions of their arguments; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace dovrin::bridge {

// The thirteen contract sentences joined with single spaces; `directory` is
// named, as given, as the project root the agent works in.
std::string dovrinCodeCodingContract(std::string_view directory);

// The instructions of the workspace context block: the same text as
// dovrinCodeCodingContract.
std::string dovrinCodeInstructions(std::string_view directory);

// The contract followed by the instruction to reply through send_message with
// the platform "dovrin-code" and the trimmed session id as chat id. Without a
// session id (empty or white space) it is the contract alone.
std::string dovrinCodeSessionCodingContract(std::string_view directory,
                                            std::string_view session_id);

}  // namespace dovrin::bridge
