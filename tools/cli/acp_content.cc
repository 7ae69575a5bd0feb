/*
 * Turns an editor's prompt blocks into one text with a list of attachment paths, and turns chain
 * nodes into the JSON objects an editor shows. A prompt goes through PromptToMessage, which sorts
 * local file links from other content and stops at the first block it cannot take. Nodes go
 * through NodeUpdates or, for a child chain, ChildChainUpdate, and both build their text from the
 * same small helpers. No state is kept between calls, so the caller must remember whether a child
 * chain was already opened.
 */
#include "cli/acp_content.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "support/paths.h"
#include "support/text.h"

namespace dovrin::cli::acp {

namespace {

// Copies the member out, so the result may outlive the parsed object. Callers here treat an empty
// result as a missing member.
std::string StringOf(const json::Object& o, std::string_view key) {
  return std::string(json::StringAt(o, key));
}

json::Object TextBlock(std::string text) {
  return json::Object{{"type", "text"}, {"text", std::move(text)}};
}

json::Object Chunk(const char* kind, std::string text) {
  return json::Object{{"sessionUpdate", kind}, {"content", TextBlock(std::move(text))}};
}

// What a node says: its "text", else its "content" when that is text, else
// "" (the whole content goes with tool calls as their raw input).
std::string NodeText(const json::Object& content) {
  std::string text = StringOf(content, "text");
  // An empty "text" counts as absent, so a node with "text": "" still shows its "content".
  if (text.empty()) text = StringOf(content, "content");
  return text;
}

// The digit's value from 0 to 15 in either case ('b' gives 11), or -1, which callers must test
// before doing arithmetic with it.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The longest run of backticks in text, plus one, and at least three: a fence
// that nothing inside can close.
std::string FenceFor(std::string_view text) {
  size_t longest = 0, run = 0;
  for (char c : text) {
    // Only unbroken runs count, so another character resets the run. Text holding "```" needs a
    // fence of 4; text with single backticks would need 2 and gets the minimum of 3.
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<size_t>(3, longest + 1), '`');
}

}  // namespace

std::string FilePathOfURI(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  // substr clamps to the string's length, so a URI shorter than the scheme compares unequal
  // instead of throwing.
  if (uri.substr(0, kScheme.size()) != kScheme) return "";
  std::string_view rest = uri.substr(kScheme.size());
  // file://localhost/p and file:///p name the same path; another host is not ours.
  if (rest.substr(0, 9) == "localhost") rest.remove_prefix(9);
  if (rest.empty() || rest.front() != '/') return "";
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    // Decodes complete escapes only: "%20" becomes 2 * 16 + 0 = 32, a space, while "%zz" or a
    // cut-off "%4" at the end is kept as typed. Decoded characters are not looked at again, so
    // "%3F" puts a question mark in the path where a bare "?" ends it.
    if (rest[i] == '%' && i + 2 < rest.size() && HexDigit(rest[i + 1]) >= 0 &&
        HexDigit(rest[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(rest[i + 1]) * 16 + HexDigit(rest[i + 2]));
      i += 2;
    } else if (rest[i] == '?' || rest[i] == '#') {
      break;
    } else {
      out += rest[i];
    }
  }
  return out;
}

std::string FileURIOfPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Unsigned, because a negative char would be an invalid argument to isalnum and give a negative
  // index into kHex. A "#" (0x23) becomes "%23", so FilePathOfURI reads it back as part of the
  // path.
  for (unsigned char ch : path) {
    if (std::isalnum(ch) || ch == '/' || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

// The first block that fails ends the whole prompt; no partial message is returned. Text keeps the
// order of the blocks, but attachments go to their own list and lose their place among them.
Result<PromptMessage> PromptToMessage(const json::Array& blocks) {
  PromptMessage msg;
  std::vector<std::string> parts;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const std::string where = fmt::format("params.prompt[{}]", i);
    if (!blocks[i].is_object()) return Failf("{} must be an object", where);
    const json::Object& b = blocks[i].get_object();
    const std::string type = StringOf(b, "type");
    if (type == "text") {
      // Looked up directly rather than through StringOf, so an empty string is accepted while a
      // missing or non-string member is an error.
      const json::Value* text = b.if_contains("text");
      if (text == nullptr || !text->is_string()) return Failf("{}.text must be a string", where);
      parts.emplace_back(text->get_string());
    } else if (type == "resource_link") {
      const std::string uri = StringOf(b, "uri");
      if (uri.empty()) return Failf("{}.uri is required", where);
      std::string path = FilePathOfURI(uri);
      if (!path.empty()) {
        msg.attachments.push_back(std::move(path));
      } else {
        std::string name = StringOf(b, "name");
        parts.push_back(fmt::format("[link] {}{}", name.empty() ? "" : name + ": ", uri));
      }
    } else if (type == "resource") {
      const json::Value* res = b.if_contains("resource");
      if (res == nullptr || !res->is_object()) return Failf("{}.resource must be an object", where);
      const json::Object& r = res->get_object();
      const json::Value* text = r.if_contains("text");
      if (text == nullptr || !text->is_string()) {
        return Failf("{}.resource carries no text (only text resources are taken)", where);
      }
      const std::string body(text->get_string());
      // The fence is sized from the body, so backticks inside the resource cannot close it early.
      const std::string fence = FenceFor(body);
      std::string block = StringOf(r, "uri") + "\n" + fence + "\n" + body;
      // The closing fence must start its own line. A body that already ends in a line feed gets no
      // second one, and an empty body needs none because the opening fence's line feed precedes
      // it.
      if (!body.empty() && body.back() != '\n') block += '\n';
      parts.push_back(block + fence);
    } else if (type.empty()) {
      return Failf("{}.type is required", where);
    } else {
      return Failf(
          "{}: content of type {} is not supported (text, resource_link and text "
          "resources are)",
          where, Quote(type));
    }
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    // The blank line goes between parts only, so a prompt made of attachments alone has an empty
    // text.
    if (i > 0) msg.text += "\n\n";
    msg.text += parts[i];
  }
  return msg;
}

std::string UserText(const json::Object& content) {
  if (const json::Value* parts = content.if_contains("content_parts");
      parts != nullptr && parts->is_array()) {
    for (const auto& p : parts->get_array()) {
      if (p.is_object() && json::StringAt(p.get_object(), "type") == "text") {
        // The first text part decides even when it is empty; later parts and the content's own
        // "text" are then not consulted.
        return StringOf(p.get_object(), "text");
      }
    }
  }
  return StringOf(content, "text");
}

bool IsAssistantMessage(const protocol::Node& node) {
  return node.Role == "assistant" && node.NodeType == "message";
}

std::vector<json::Object> NodeUpdates(const protocol::Node& node) {
  const json::Object& c = node.Content;
  // Tested before the other kinds, so a node with the user's role is shown as the user's whatever
  // its type.
  if (node.NodeType == "perception" || node.Role == "user") {
    std::vector<json::Object> out;
    if (std::string text = UserText(c); !text.empty()) {
      out.push_back(Chunk("user_message_chunk", std::move(text)));
    }
    // What was attached, as the links an editor sends.
    const json::Object* raw = nullptr;
    if (const json::Value* r = c.if_contains("raw_data"); r != nullptr && r->is_object()) {
      raw = &r->get_object();
    }
    const json::Value* files = raw != nullptr ? raw->if_contains("downloaded_files") : nullptr;
    if (files != nullptr && files->is_array()) {
      for (const auto& f : files->get_array()) {
        if (!f.is_object()) continue;
        std::string path = StringOf(f.get_object(), "path");
        // A file URI needs an absolute path, so entries with an empty or relative one are left
        // out.
        if (path.empty() || path.front() != '/') continue;
        std::string name = StringOf(f.get_object(), "name");
        out.push_back(
            json::Object{{"sessionUpdate", "user_message_chunk"},
                         {"content", json::Object{{"type", "resource_link"},
                                                  {"name", name.empty() ? baseName(path) : name},
                                                  {"uri", FileURIOfPath(path)}}}});
      }
    }
    return out;
  }
  if (node.NodeType == "thinking") {
    std::string text = NodeText(c);
    if (text.empty()) return {};
    return {Chunk("agent_thought_chunk", std::move(text))};
  }
  if (node.NodeType == "tool_call" || node.NodeType == "tool_result") {
    std::string id = StringOf(c, "call_id");
    // The call id ties a result to its call in the editor. Without one the node's own id stands
    // in, which gives the entry an id but does not pair it with another node.
    if (id.empty()) id = node.ID;
    std::string tool = StringOf(c, "tool");
    if (tool.empty()) tool = StringOf(c, "name");
    if (node.NodeType == "tool_result") {
      json::Object u{{"sessionUpdate", "tool_call_update"},
                     {"toolCallId", id},
                     {"status", "completed"},
                     {"rawOutput", c}};
      // The text is added only when there is some; "rawOutput" carries the whole content either
      // way.
      if (std::string text = NodeText(c); !text.empty()) {
        u["content"] = json::Array{json::Object{{"type", "content"}, {"content", TextBlock(text)}}};
      }
      return {u};
    }
    // The host reports a call once it ran: it is shown as done.
    return {json::Object{{"sessionUpdate", "tool_call"},
                         {"toolCallId", id},
                         {"title", tool.empty() ? std::string("tool call") : tool},
                         {"kind", tool == "delegate" ? "think" : "other"},
                         {"status", "completed"},
                         {"rawInput", c}}};
  }
  std::string text = NodeText(c);
  if (text.empty()) return {};
  if (node.Role == "assistant" && node.NodeType == "message") {
    return {Chunk("agent_message_chunk", std::move(text))};
  }
  // Other kinds of node (observations, notes) are the agent's working.
  return {Chunk("agent_thought_chunk", std::move(text))};
}

// The prefix keeps these ids apart from plain call ids and node ids: chain "c1" becomes
// "chain:c1". Opening and later updates must use the same id to reach the same entry.
std::string ChildToolCallID(const std::string& chain_id) { return "chain:" + chain_id; }

json::Object ChildChainUpdate(const protocol::Node& node, bool first) {
  std::string text = NodeText(node.Content);
  // A node without text shows its type instead, so the step is still visible in the child's entry.
  if (text.empty()) text = node.NodeType;
  json::Array content{json::Object{{"type", "content"}, {"content", TextBlock(text)}}};
  if (first) {
    return json::Object{{"sessionUpdate", "tool_call"},
                        {"toolCallId", ChildToolCallID(node.ChainID)},
                        {"title", "child chain " + node.ChainID},
                        {"kind", "think"},
                        {"status", "in_progress"},
                        {"content", std::move(content)}};
  }
  json::Object u{{"sessionUpdate", "tool_call_update"},
                 {"toolCallId", ChildToolCallID(node.ChainID)},
                 {"content", std::move(content)}};
  // A child reports its outcome as a message once its work is done.
  if (IsAssistantMessage(node)) u["status"] = "completed";
  return u;
}

}  // namespace dovrin::cli::acp
