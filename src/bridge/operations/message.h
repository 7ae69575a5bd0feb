// Message submission: a user message with optional attachments becomes a
// perception routed to a host chain.
//
//   auto r = sendMessage(services, ctx, params);   // the stored session and the target chain
//
// The agent's replies do not come back here: they reach clients as timeline
// events.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "attachmentmeta/attachment.h"
#include "bridge/operations/sessions.h"
#include "protocol/session_records.h"
#include "support/context.h"
#include "support/json.h"

namespace dovrin::bridge {

class Services;

// Finds or creates the session, routes the perception (resuming the chain
// once when routing fails), stores the session and pushes "session.updated"
// to every client before returning.
Result<protocol::SendMessageResult> sendMessage(const Services& services, const Context& ctx,
                                                const protocol::SendMessageParams& params);

// The trimmed text, then one "[attached <category>] <path>" line per attachment.
std::string submissionText(std::string_view text,
                           const std::vector<attachmentmeta::Attachment>& attachments);
// The attachment file records and the attachment content parts, in order.
std::pair<json::Array, json::Array> attachmentPayloads(
    const std::vector<attachmentmeta::Attachment>& attachments);
// The user request followed by the Dovrin Code context lines.
std::string dovrinCodePromptContent(std::string_view dir, std::string_view text);
// platform, chat_id, platform_chat_id and target for a session id.
json::Object dovrinCodeDeliveryFields(std::string_view session_id);
// The context block for a workspace.
json::Object dovrinCodeContext(std::string_view cwd);
// Whether chain's first 80 nodes lack a context block for dir (true when the
// listing fails).
bool dovrinCodeContextRequired(const Services& services, const Context& ctx,
                               const std::string& chain_id, std::string_view dir);

}  // namespace dovrin::bridge
