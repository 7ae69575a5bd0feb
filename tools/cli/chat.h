// The chat loop: each line of input becomes a "message.send" in the chosen
// directory, and the agent's nodes on the session's chain are shown as they
// arrive, as a conversation (see conversation_view.h).
//
// Lines that start with "/" and a word are commands ("/help" lists them;
// "//text" sends "/text"); an unknown one is refused with a hint and never
// sent. With --once only that text is sent. After a message the loop waits (up
// to the chat timeout) for the final reply: a node with the wanted role and
// node type. When the input is not a terminal the next line is read only once
// that reply came, so a piped conversation goes turn by turn; at end of input
// the loop still waits for the last reply.
//
// On a terminal the line is edited with libedit (history per directory, see
// line_editor.h) while events keep printing above it; Ctrl-C stops the
// session's chains while the agent works, and quits at an empty prompt or when
// pressed twice.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "cli/run.h"
#include "cli/transport.h"
#include "support/error.h"

namespace dovrin::cli {

// Runs the loop on an open connection and returns the exit status:
// kExitConnection when the connection failed; otherwise 0, or, for --once and
// for input that is not a terminal, kExitRequestFailed when a message or a
// command was refused and kExitTimeout when a final reply did not come in
// time (the loop goes on with the next line either way).
int RunChat(Client& client, const Invocation& inv, IO& io);

// The chat's commands, "/help" first, each with its argument synopsis.
struct ChatCommand {
  std::string_view name;  // with the "/"
  std::string_view args;
  std::string_view help;
};
const std::vector<ChatCommand>& ChatCommands();

// The paths of "/attach": separated by white space, each may be quoted ('...'
// or "...") or have its spaces escaped with a backslash. Fails on an
// unterminated quote.
Result<std::vector<std::string>> ParseAttachPaths(std::string_view args);

// The command nearest to a mistyped one (by edit distance, at most 2 edits, or
// the only command it starts), or "" when none is near.
std::string NearestChatCommand(std::string_view typed);

}  // namespace dovrin::cli
