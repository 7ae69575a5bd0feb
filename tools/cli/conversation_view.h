// How the chat shows a conversation: each of your messages opens a numbered
// turn, and the agent's nodes follow it, indented, one line each (more for a
// multi-line text):
//
//   [1] you › please delegate the refactoring
//       + notes.txt
//       thinking · Read a message of 29 characters with 1 attachment(s)...
//       tool · delegate → chain c4bd0e2a…
//       tool · list_attachments → notes.txt
//       agent › You said: please delegate the refactoring
//
// With colour on, roles are set apart by colour (ANSI escapes); without it the
// text is the same, plain. Pure formatting: not synchronised.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/chain.h"
#include "support/json.h"

namespace dovrin::cli {

// One line for a tool call node's content: the tool's name ("tool", else
// "name", else the content's text), then "→" and what it acts on: a chain id
// shortened to 8 characters, a list of files (shown relative to cwd when under
// it, "no files" when empty), else the other members as key=value, clipped.
// "call_id" is left out.
std::string ToolCallSummary(const json::Object& content, std::string_view cwd);

// How a node is shown outside a conversation (watch, nodes) and inside it.
struct NodeStyle {
  std::string_view cwd;  // tool lines show paths under it relative to it
  bool color = false;    // ANSI colours
  size_t width = 0;      // the agent's messages are wrapped to it; 0: not wrapped
};

// A node as the chat shows it, after `prefix` (the chat's indent, or "#12 "):
// "agent › TEXT" for a message (its Markdown rendered, see RenderMarkdown),
// "thinking · TEXT", "tool · SUMMARY" for a
// tool call, "ROLE › TEXT" for a message of another role, "ROLE · TYPE: TEXT"
// otherwise; continuation lines of a multi-line text are aligned under TEXT.
// Ends with "\n".
std::string NodeLine(const protocol::Node& node, std::string_view prefix, const NodeStyle& style);

class ConversationView {
 public:
  // cwd: the chat's directory, for shorter paths. color: ANSI colours.
  // width: the agent's messages are wrapped to it (0: not wrapped).
  ConversationView(std::string cwd, bool color, size_t width = 0)
      : cwd_(std::move(cwd)), color_(color), width_(width) {}

  // The number the next turn gets (the first is 1).
  int next_turn() const { return turn_ + 1; }
  // Counts `done` turns as shown already (a resumed conversation goes on from them).
  void SetTurnsDone(int done) { turn_ = done; }
  // The prompt of the next turn: "[N] you › ".
  std::string Prompt() const;
  // Opens a turn with the message sent. With `echoed` (a terminal already
  // shows the line as typed after the prompt) only the attachment lines are
  // returned. Each attachment gets a line "    + PATH".
  std::string UserTurn(std::string_view text, const std::vector<std::string>& attachments,
                       bool echoed);
  // A node of the conversation's chain: "agent › TEXT" for a message,
  // "thinking · TEXT", "tool · SUMMARY" for a tool call, "ROLE · TYPE: TEXT"
  // otherwise; "" for a user node that repeats the message of the turn (the
  // host's perception of it).
  std::string Node(const protocol::Node& node);
  // A note from the chat itself ("session ...", "stopped ..."), dimmed.
  std::string Note(std::string_view text) const;
  // A passing state ("thinking…"), dimmed, without a line feed.
  std::string Status(std::string_view text) const { return paint("2", text); }
  // A failure, in red.
  std::string Failure(std::string_view text) const;

 private:
  std::string paint(std::string_view codes, std::string_view text) const;

  const std::string cwd_;
  const bool color_;
  const size_t width_;
  int turn_ = 0;
  std::string last_sent_;  // the text of the current turn
};

}  // namespace dovrin::cli
