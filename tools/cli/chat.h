// The chat loop: each line of input becomes a "message.send" in the chosen
// directory, and the agent's nodes on the session's chain are printed as they
// arrive.
//
// Input lines: "/attach PATH" attaches a file or directory to the next message,
// "/quit" ends; anything else is a message. With --once only that text is sent.
// After a message the loop waits (up to the chat timeout) for the final reply:
// a node with the wanted role and node type. When the input is not a terminal
// the next line is read only once that reply came, so a piped conversation
// goes turn by turn; at end of input the loop still waits for the last reply.
#pragma once

#include <string>

#include "cli/args.h"
#include "cli/run.h"
#include "cli/transport.h"

namespace dovrin::cli {

// Runs the loop on an open connection and returns the exit status:
// kExitConnection when the connection failed; otherwise 0, or, for --once and
// for input that is not a terminal, kExitRequestFailed when a message was
// refused and kExitTimeout when a final reply did not come in time (the loop
// goes on with the next line either way).
int RunChat(Client& client, const Invocation& inv, IO& io);

}  // namespace dovrin::cli
