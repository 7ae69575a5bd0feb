/*
 * Turns a user message into a perception for a host chain and records the activity on its session.
 * sendMessage checks the attachments and text, finds or creates the session, builds the nested
 * payloads, routes them, and only then updates, stores and broadcasts the session. The other
 * functions build parts of that payload. dovrinCodeContextRequired looks in the chain for an
 * earlier context block, so the workspace instructions are added only when none is found for that
 * directory.
 */
#include "bridge/operations/message.h"

#include "bridge/config.h"
#include "bridge/operations/attachments.h"
#include "bridge/operations/coding_contract.h"
#include "bridge/operations/services.h"
#include "bridge/operations/titles.h"
#include "protocol/protocol.h"
#include "support/paths.h"
#include "support/text.h"

namespace dovrin::bridge {

namespace {

constexpr int64_t kContextCheckNodes = 80;

json::Array toolList(const std::vector<std::string>& tools) {
  json::Array a;
  for (const auto& t : tools) a.push_back(json::Value(t));
  return a;
}

// The workspace an object's "dovrin_code_context" names, "" when missing.
std::string nestedWorkspace(const json::Object& content, const char* key) {
  const json::Value* outer = content.if_contains(key);
  // Each exit goes through normalizeCWD, because the caller compares the result with a path
  // normalised the same way.
  if (outer == nullptr || !outer->is_object()) return normalizeCWD("");
  const json::Value* block = outer->get_object().if_contains("dovrin_code_context");
  if (block == nullptr || !block->is_object()) return normalizeCWD("");
  return normalizeCWD(stringValue(block->get_object().if_contains("workspace")));
}

// The attachments as the inspection takes them: it reads only the path and
// replaces everything else the client sent.
std::vector<attachmentmeta::Attachment> attachmentsToInspect(
    const std::vector<protocol::MessageAttachment>& given) {
  std::vector<attachmentmeta::Attachment> out(given.size());
  for (size_t i = 0; i < given.size(); ++i) out[i].Path = given[i].Path;
  return out;
}

}  // namespace

std::string submissionText(std::string_view text,
                           const std::vector<attachmentmeta::Attachment>& attachments) {
  std::vector<std::string> lines;
  std::string trimmed = TrimSpaceCopy(text);
  if (!trimmed.empty()) lines.push_back(trimmed);
  for (const auto& a : attachments) {
    // The kind stands in when an attachment has no category. The text " fix it " with one
    // attachment of category image at /a.png gives "fix it", then "[attached image] /a.png" on the
    // next line.
    lines.push_back("[attached " + (a.Category.empty() ? a.Kind : a.Category) + "] " + a.Path);
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::pair<json::Array, json::Array> attachmentPayloads(
    const std::vector<attachmentmeta::Attachment>& attachments) {
  json::Array files, parts;
  for (const auto& a : attachments) {
    // Path, name and size each appear under two keys here, so a change to one value has to be made
    // to its twin as well.
    files.push_back(json::Object{{"kind", a.Kind},
                                 {"path", a.Path},
                                 {"name", a.Name},
                                 {"file_path", a.Path},
                                 {"file_name", a.Name},
                                 {"mime_type", a.MIMEType},
                                 {"size_bytes", a.SizeBytes},
                                 {"file_size", a.SizeBytes},
                                 {"category", a.Category},
                                 {"is_directory", a.IsDirectory},
                                 {"handling_hint", a.HandlingHint},
                                 {"preferred_tools", toolList(a.PreferredTools)}});
    // The content part names the kind "type" and uses only the file_ spellings. Both arrays follow
    // the order of the attachments, so entries with the same index describe the same file.
    parts.push_back(json::Object{{"type", a.Kind},
                                 {"file_path", a.Path},
                                 {"file_name", a.Name},
                                 {"mime_type", a.MIMEType},
                                 {"file_size", a.SizeBytes},
                                 {"category", a.Category},
                                 {"is_directory", a.IsDirectory},
                                 {"handling_hint", a.HandlingHint},
                                 {"preferred_tools", toolList(a.PreferredTools)}});
  }
  return {std::move(files), std::move(parts)};
}

std::string dovrinCodePromptContent(std::string_view dir, std::string_view text) {
  return "[User request]\n" + TrimSpaceCopy(text) +
         "\n\n[Dovrin Code context]\nWorkspace: " + normalizeCWD(dir) +
         "\nFollow the Dovrin Code coding contract: inspect the real repository and scoped "
         "instructions, preserve unrelated changes, use tools and relevant skills, make focused "
         "root-cause edits, delegate parallel and context-heavy work to coordinated child chains "
         "(announcing their IDs and purposes), send brief progress updates as you work, verify "
         "the result, and report verified facts honestly.";
}

json::Object dovrinCodeDeliveryFields(std::string_view session_id) {
  std::string id = TrimSpaceCopy(session_id);
  // The chat id is the session's id, not the chain's. sendMessage copies these fields into both
  // the raw data and the visible payload.
  return json::Object{
      {"platform", "dovrin-code"}, {"chat_id", id}, {"platform_chat_id", id}, {"target", id}};
}

json::Object dovrinCodeContext(std::string_view cwd) {
  // The workspace written here is what dovrinCodeContextRequired compares later. If the key or the
  // block's name changes, that check must change with it, or the context is sent again with each
  // message.
  return json::Object{{"event_type", "dovrin_code_context"},
                      {"description", "Dovrin Code attached to workspace " + std::string(cwd)},
                      {"workspace", std::string(cwd)},
                      {"instructions", dovrinCodeInstructions(cwd)}};
}

bool dovrinCodeContextRequired(const Services& services, const Context& ctx,
                               const std::string& chain_id, std::string_view dir) {
  std::string want = normalizeCWD(dir);
  auto nodes = services.sdk()->ListChainNodes(ctx, chain_id, kContextCheckNodes, 0);
  // A failed listing counts as "not there yet", so the context may be repeated but is not left
  // out.
  if (!nodes) return true;
  for (const auto& n : *nodes) {
    const json::Object& c = n.Content;
    // A context block can be the node's content itself, or sit under content_metadata or
    // chat_context, the two keys sendMessage fills in the visible payload.
    if (stringValue(c.if_contains("event_type")) == "dovrin_code_context" &&
        normalizeCWD(stringValue(c.if_contains("workspace"))) == want) {
      return false;
    }
    if (nestedWorkspace(c, "content_metadata") == want) return false;
    if (nestedWorkspace(c, "chat_context") == want) return false;
  }
  return true;
}

Result<protocol::SendMessageResult> sendMessage(const Services& services, const Context& ctx,
                                                const protocol::SendMessageParams& p) {
  // Attachments and text are checked before the store is touched, so a rejected message creates no
  // session.
  auto attachments = normalizeAttachments(attachmentsToInspect(p.Attachments), p.CWD);
  if (!attachments) return Fail(attachments.error());
  std::string text = submissionText(p.Text, *attachments);
  if (text.empty()) return Failf("message text or attachment is required");

  SessionStore& store = services.sessions();
  std::optional<protocol::Session> found;
  if (!p.SessionID.empty()) {
    auto got = store.Get(ctx, p.SessionID);
    if (!got) return Fail(got.error());
    found = std::move(*got);
  }
  // A session id that finds nothing is no error: like a missing id, it leads to a new session in
  // the request's directory.
  if (!found) {
    auto created = store.Create(ctx, p.CWD);
    if (!created) return Fail(created.error());
    found = std::move(*created);
  }
  protocol::Session session = std::move(*found);
  // A chain named by the request wins over the session's own, and the session's ChainID stays as
  // it is.
  std::string target = TrimSpaceCopy(p.ChainID);
  if (target.empty()) target = session.ChainID;

  // The check uses the session's directory, which for an existing session need not be the one in
  // the request.
  bool context_required = dovrinCodeContextRequired(services, ctx, target, session.CWD);
  Time now = Now();

  json::Object delivery = dovrinCodeDeliveryFields(session.ID);
  json::Object raw{{"source", "dovrin-code"},
                   {"working_directory", session.CWD},
                   {"session_id", session.ID},
                   {"routing_key", session.RoutingKey}};
  for (const auto& kv : delivery) raw[kv.key()] = kv.value();

  json::Array content_parts;
  std::string trimmed = TrimSpaceCopy(p.Text);
  if (!trimmed.empty()) content_parts.push_back(json::Object{{"type", "text"}, {"text", trimmed}});
  if (!attachments->empty()) {
    auto [files, parts] = attachmentPayloads(*attachments);
    raw["downloaded_files"] = std::move(files);
    // A single file name only makes sense for a single attachment; with two or more, the names are
    // found only in the records.
    if (attachments->size() == 1) raw["file_name"] = attachments->front().Name;
    for (auto& part : parts) content_parts.push_back(std::move(part));
  }
  json::Object block;
  if (context_required) {
    block = dovrinCodeContext(session.CWD);
    // raw is copied into both visible and message below, so whatever belongs in it must be set
    // before then.
    raw["chat_context"] = json::Object{{"dovrin_code_context", block}};
  }

  json::Object visible{
      {"text", text},
      {"content", context_required ? dovrinCodePromptContent(session.CWD, text) : text},
      {"working_directory", session.CWD},
      {"session_id", session.ID},
      {"target_chain_id", target},
      {"content_parts", content_parts},
      {"raw_data", raw}};
  for (const auto& kv : delivery) visible[kv.key()] = kv.value();
  if (context_required) {
    visible["content_metadata"] = json::Object{{"dovrin_code_context", block}};
    visible["chat_context"] = json::Object{{"dovrin_code_context", block}};
  }

  json::Object message{
      {"platform", "dovrin-code"},
      {"platform_user_id", "local-user"},
      {"platform_chat_id", session.ID},
      {"message_type", attachments->empty() ? "text" : "mixed"},
      {"message_uid", "dovrin-code:" + session.ID + ":" + std::to_string(now.UnixNano())},
      {"text", text},
      {"visible_payload", visible},
      {"raw_data", raw}};

  auto sdk = services.sdk();
  if (auto routed = sdk->RoutePerception(ctx, json::Any(message), target); !routed) {
    // If resuming fails too, the first routing error is answered, since that is what the caller
    // asked for. After a successful resume, a second routing error is the one returned.
    if (auto resumed = services.api().ResumeChain(ctx, target); !resumed)
      return Fail(routed.error());
    if (auto again = sdk->RoutePerception(ctx, json::Any(message), target); !again) {
      return Fail(again.error());
    }
  }

  // Failed routing has returned by now, so the times and title change only for a message that was
  // routed. Both times are from before routing and match the uid.
  session.UpdatedAt = now;
  session.LastMessageAt = now;
  if (isDefaultSessionTitle(session.Title, session.CWD, session.ID)) {
    // Only a default title is replaced, so a title that is already set survives later messages.
    // The title is made from the user's own text, without the "[attached ...]" lines, and an empty
    // result keeps the default.
    std::string title = sessionTitleFromMessage(p.Text, *attachments, session.CWD, session.ID);
    if (!title.empty()) session.Title = title;
  }
  if (auto st = store.Put(ctx, session); !st) return Fail(st.error());
  // Clients are told only after the store has accepted the session. The broadcast also has to come
  // before the return, which moves the session away.
  services.broadcast(protocol::kEventSessionUpdated, json::Any::Of(session));
  return protocol::SendMessageResult{std::move(session), target};
}

}  // namespace dovrin::bridge
