// What the Agent Client Protocol adapter translates: an editor's prompt into
// a bridge message, and the bridge's timeline nodes into session updates.
//
//   auto msg = acp::PromptToMessage(prompt_blocks);   // text and attachment paths
//   for (auto& u : acp::NodeUpdates(node)) notify("session/update", {sessionId, u});
//
// Pure functions: no I/O, safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "protocol/chain.h"
#include "support/error.h"
#include "support/json.h"

namespace dovrin::cli::acp {

// A prompt as the bridge takes it.
struct PromptMessage {
  std::string text;                      // text blocks joined, embedded resources fenced
  std::vector<std::string> attachments;  // paths of file:// resource links
};

// The prompt's content blocks as one message: text blocks joined with a blank
// line; a "resource_link" to a file:// URI becomes an attachment (any other
// link a line of text naming it); an embedded text "resource" a fenced block
// headed by its URI. Fails, naming the block, for a block that is not an
// object, has no known type, or carries no text (images, audio, blobs).
Result<PromptMessage> PromptToMessage(const json::Array& blocks);

// The local path of a file:// URI (percent escapes decoded), or "" when the
// URI is not one.
std::string FilePathOfURI(std::string_view uri);

// The file:// URI of an absolute path, escaping all but unreserved
// characters and "/".
std::string FileURIOfPath(std::string_view path);

// The user's own words in a perception node's content: the first "text" part
// of "content_parts", else the content's "text" (never the prompt with the
// workspace context the bridge adds).
std::string UserText(const json::Object& content);

// How a node of the session's own chain reads as session updates ("update"
// objects of "session/update"): perception as "user_message_chunk" (the
// user's words, then a resource link per attached file), thinking
// as "agent_thought_chunk", a tool call as "tool_call", a tool result as
// "tool_call_update", a message as "agent_message_chunk". Nodes without
// anything to show give none.
std::vector<json::Object> NodeUpdates(const protocol::Node& node);

// A node of a child chain, shown as one tool call per child chain (the id
// ChildToolCallID): the first node opens it ("tool_call", in progress), the
// later ones add their text ("tool_call_update"), a later assistant message
// completing it.
std::string ChildToolCallID(const std::string& chain_id);
json::Object ChildChainUpdate(const protocol::Node& node, bool first);

// True for the node that may end a turn: an assistant message.
bool IsAssistantMessage(const protocol::Node& node);

}  // namespace dovrin::cli::acp
