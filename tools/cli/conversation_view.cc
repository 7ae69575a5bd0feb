/*
 * Turns chain nodes and the user's own messages into terminal text, returned as strings for the
 * caller to print. NodeLine chooses a label and a body from the node's role and type, and Line
 * joins them and aligns continuation lines under the text. ConversationView adds the state of one
 * chat: the turn counter behind the prompt, and the last message sent. UserTurn has to run before
 * the chain's nodes are passed to Node, which compares user nodes with that message to drop the
 * repeat.
 */
#include "cli/conversation_view.h"

#include <fmt/format.h>

#include "cli/format.h"
#include "cli/markdown.h"
#include "support/text.h"

namespace dovrin::cli {

namespace {

constexpr std::string_view kIndent = "    ";
constexpr size_t kChainRunes = 8;      // of a chain id in a tool line
constexpr size_t kSummaryRunes = 160;  // longest tool line summary
constexpr size_t kMinReplyRunes = 20;  // a reply is wrapped no narrower, however deep its indent

// ANSI styles.
constexpr std::string_view kYou = "1;36";
constexpr std::string_view kAgent = "1;32";
constexpr std::string_view kTool = "33";
// Status in the header spells this code out as "2", so the two have to change together.
constexpr std::string_view kFaint = "2";
constexpr std::string_view kRed = "31";

// The ellipsis takes the last of the n columns, so n must be at least 1: with 0 the unsigned n - 1
// would wrap round.
std::string Clipped(std::string_view s, size_t n) {
  if (DisplayWidth(s) <= n) return std::string(s);
  return std::string(FirstColumns(s, n - 1)) + "…";
}

// The extra column is for the ellipsis: an id of 9 columns stays whole, one of 10 becomes its
// first 8 and "…".
std::string ShortChain(std::string_view id) { return Clipped(id, kChainRunes + 1); }

// The '/' test keeps "/a/bc/x" whole for a cwd of "/a/b". A path equal to cwd, with or without a
// final slash, is also left whole, since nothing would remain of it.
std::string Relative(std::string_view path, std::string_view cwd) {
  if (!cwd.empty() && path.size() > cwd.size() + 1 && path.substr(0, cwd.size()) == cwd &&
      path[cwd.size()] == '/') {
    return std::string(path.substr(cwd.size() + 1));
  }
  return std::string(path);
}

// Strings lose their JSON quotes here; numbers, lists and nested objects stay JSON.
std::string ValueText(const json::Value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return CompactJSON(v);
}

}  // namespace

std::string ToolCallSummary(const json::Object& content, std::string_view cwd) {
  std::string name;
  for (const char* key : {"tool", "name", protocol::kNodeContentText}) {
    // The first key that holds a string ends the search even if the string is empty; the name is
    // then "call".
    if (const json::Value* v = content.if_contains(key); v != nullptr && v->is_string()) {
      name = std::string(v->get_string());
      break;
    }
  }
  if (name.empty()) name = "call";
  std::vector<std::string> parts;
  for (const auto& [key, value] : content) {
    // All the name keys are left out, not just the one that gave the name.
    if (key == "tool" || key == "name" || key == "call_id" || key == protocol::kNodeContentText) {
      continue;
    }
    if (key == "chain_id" && value.is_string()) {
      parts.push_back("chain " + ShortChain(value.get_string()));
    } else if (key == "files" && value.is_array()) {
      std::string files;
      for (const auto& f : value.get_array()) {
        if (!files.empty()) files += ", ";
        files += f.is_string() ? Relative(f.get_string(), cwd) : CompactJSON(f);
      }
      parts.push_back(files.empty() ? "no files" : files);
    } else if (value.is_object()) {
      // An object is opened one level deep: {"args":{"a":1,"b":2}} gives "a=1, b=2" without
      // "args", and an empty object adds nothing.
      for (const auto& [k, v] : value.get_object()) {
        parts.push_back(fmt::format("{}={}", std::string_view(k), ValueText(v)));
      }
    } else {
      parts.push_back(fmt::format("{}={}", std::string_view(key), ValueText(value)));
    }
  }
  std::string out = name;
  for (size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? " → " : ", ") + parts[i];
  // The limit covers the name and the arguments together, so later members are the ones lost.
  return Clipped(out, kSummaryRunes);
}

namespace {

std::string Paint(bool color, std::string_view codes, std::string_view text) {
  // Without this an empty text would still put out a pair of escapes.
  if (!color || codes.empty() || text.empty()) return std::string(text);
  return fmt::format("\033[{}m{}\033[0m", codes, text);
}

// "PREFIX LABEL TEXT\n" with continuation lines aligned under TEXT.
std::string Line(std::string_view prefix, std::string_view label, std::string_view label_codes,
                 std::string_view text, std::string_view text_codes, bool color) {
  // Measured on the unpainted label in columns, because escapes take up bytes but no room on
  // screen. The 1 is the space between label and text.
  std::string pad(DisplayWidth(prefix) + DisplayWidth(label) + 1, ' ');
  std::string out = std::string(prefix) + Paint(color, label_codes, label);
  if (text.empty()) return out + "\n";
  size_t start = 0;
  for (bool first = true;; first = false) {
    size_t nl = text.find('\n', start);
    std::string_view piece = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    // Blank continuation lines get no padding, so they carry no trailing spaces.
    if (first || !piece.empty()) out += first ? " " : pad;
    // Painting piece by piece closes the style before each line feed, which leaves the padding of
    // the next line unstyled.
    out += Paint(color, text_codes, piece);
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

std::string NodeLine(const protocol::Node& node, std::string_view prefix, const NodeStyle& style) {
  const std::string text = NodeContentText(node);
  const bool c = style.color;
  // The role is tested before the type, so a user node of any type takes this form.
  if (node.Role == "user") return Line(prefix, "user ›", kYou, text, "", c);
  const std::string who = node.Role == "assistant" || node.Role.empty() ? "agent" : node.Role;
  if (node.NodeType == "message") {
    const std::string label = who + " ›";
    const json::Value* md = node.Content.if_contains(protocol::kNodeContentText);
    // Without a text string, text holds the content as JSON, which must not be read as Markdown.
    if (md == nullptr || !md->is_string()) return Line(prefix, label, kAgent, text, "", c);
    // The reply keeps to the width beside its label.
    const size_t beside = DisplayWidth(prefix) + DisplayWidth(label) + 1;
    // Taking the maximum first keeps the unsigned subtraction from wrapping. With the chat's
    // indent, "agent ›" and a space, beside is 12: a width of 80 leaves 68, and a width of 30 is
    // raised to 32 and leaves 20.
    const size_t width =
        style.width == 0 ? 0 : std::max(style.width, beside + kMinReplyRunes) - beside;
    const std::vector<std::string> lines = RenderMarkdown(text, width, c);
    std::string rendered;
    for (size_t i = 0; i < lines.size(); ++i) rendered += (i > 0 ? "\n" : "") + lines[i];
    return Line(prefix, label, kAgent, rendered, "", c);
  }
  if (node.NodeType == "thinking") return Line(prefix, "thinking ·", kFaint, text, kFaint, c);
  if (node.NodeType == "tool_call") {
    return Line(prefix, "tool ·", kTool, ToolCallSummary(node.Content, style.cwd), "", c);
  }
  std::string label = fmt::format("{} · {}", who, node.NodeType);
  if (text.empty()) return Line(prefix, label, kFaint, "", "", c);
  return Line(prefix, label + ":", kFaint, text, "", c);
}

std::string ConversationView::paint(std::string_view codes, std::string_view text) const {
  return Paint(color_, codes, text);
}

std::string ConversationView::Prompt() const {
  return paint(kFaint, fmt::format("[{}]", next_turn())) + " " + paint(kYou, "you ›") + " ";
}

std::string ConversationView::UserTurn(std::string_view text,
                                       const std::vector<std::string>& attachments, bool echoed) {
  std::string out;
  if (!echoed) {
    std::string head = Prompt();
    // The painted head can't be measured by its size, so the plain text is built again. "[1] you ›
    // " has 12 bytes but 10 columns.
    std::string pad(fmt::format("[{}] you › ", next_turn()).size() - 2, ' ');  // "›" is 3 bytes
    size_t start = 0;
    for (bool first = true;; first = false) {
      size_t nl = text.find('\n', start);
      out += first ? head : pad;
      out += text.substr(start, nl == std::string_view::npos ? nl : nl - start);
      out += '\n';
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }
  for (const auto& a : attachments) out += std::string(kIndent) + paint(kFaint, "+ " + a) + "\n";
  // Counted after the prompt is built, since Prompt shows turn_ + 1.
  ++turn_;
  last_sent_ = std::string(text);
  return out;
}

std::string ConversationView::Node(const protocol::Node& node) {
  // The whole text must match. A user node with other text is shown, and one with the same text is
  // dropped until the next UserTurn changes last_sent_.
  if (node.Role == "user" && NodeContentText(node) == last_sent_) {
    return "";  // the host's note of what we sent
  }
  return NodeLine(node, kIndent, NodeStyle{cwd_, color_, width_});
}

std::string ConversationView::Note(std::string_view text) const {
  return paint(kFaint, text) + "\n";
}

std::string ConversationView::Failure(std::string_view text) const {
  return paint(kRed, text) + "\n";
}

}  // namespace dovrin::cli
