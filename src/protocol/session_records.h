// Session records of the client protocol: a directory's workspace context, the
// session itself, and what "message.send" and "workspace.context" take and
// give. `Session` is also the data of the "session.updated" event.
//
// Session and WorkspaceContext are stored as they are in the host's plugin
// storage, so their keys and writing rules are those of the stored records as
// well: change them only together with a migration.
//
//   SendMessageParams p;
//   p.CWD = "/srv/app";
//   p.Text = "fix the build";
//   p.Attachments.emplace_back().Path = "Makefile";
//   std::string params = json::Encode(p);
//   // {"cwd":"/srv/app","text":"fix the build","attachments":[{"path":"Makefile"}]}
//
// Plain values: copy them freely; they are not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/json.h"
#include "support/time.h"

namespace dovrin::protocol {

struct InstructionSource {
  static constexpr std::string_view kJsonDoc =
      "One instruction file included in a workspace context.";
  std::string Path;
  int64_t SizeBytes = 0;
  int64_t IncludedBytes = 0;
  bool Truncated = false;

  static constexpr auto JsonFields() {
    using S = InstructionSource;
    return std::make_tuple(
        json::F("path", &S::Path)
            .Doc("relative to the project root (the base name when it has no relative path)"),
        json::F("size_bytes", &S::SizeBytes).Doc("the file's size on disk"),
        json::F("included_bytes", &S::IncludedBytes).Doc("byte length of the text included for it"),
        json::F("truncated", &S::Truncated, json::kOmitEmpty)
            .Doc("the included text is not the whole file"));
  }
};

struct WorkspaceContext {
  static constexpr std::string_view kJsonDoc =
      "What the agent is told of a directory's own instruction files: the answer of "
      "\"workspace.context\", part of \"hello\", and kept inside a session.";
  std::string CWD;
  std::string ProjectRoot;
  std::vector<InstructionSource> InstructionFiles;
  int64_t InstructionBytes = 0;
  bool InstructionsTruncated = false;
  std::string InstructionFingerprint;

  static constexpr auto JsonFields() {
    using W = WorkspaceContext;
    return std::make_tuple(
        json::F("cwd", &W::CWD).Doc("the working directory, normalised"),
        json::F("project_root", &W::ProjectRoot).Doc("the repository root found for it"),
        json::F("instruction_files", &W::InstructionFiles, json::kOmitEmpty)
            .Doc("in inclusion order"),
        json::F("instruction_bytes", &W::InstructionBytes, json::kOmitEmpty)
            .Doc("the sum of the files' included_bytes"),
        json::F("instructions_truncated", &W::InstructionsTruncated, json::kOmitEmpty)
            .Doc("some file was cut, or candidates were left unread because a limit was hit"),
        json::F("instruction_fingerprint", &W::InstructionFingerprint, json::kOmitEmpty)
            .Doc("16 lower-case hex digits that change when the included text changes; "
                 "absent with no file"));
  }
};

struct WorkspaceContextParams {
  static constexpr std::string_view kJsonDoc = "Parameters of \"workspace.context\".";
  std::string CWD;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("cwd", &WorkspaceContextParams::CWD).Doc("an absolute working directory"));
  }
};

// A terminal-client conversation: a working directory bound to one host chain.
// The zero instant stands for a time never set; every timestamp is written.
struct Session {
  std::string ID;
  std::string ChainID;
  std::string CWD;
  std::string Title;
  std::string RoutingKey;
  Time CreatedAt;
  Time UpdatedAt;
  Time LastMessageAt;
  std::optional<WorkspaceContext> WorkspaceContext_;  // left out when absent
  static constexpr std::string_view kJsonDoc =
      "A terminal-client conversation: a working directory bound to one host chain; the data "
      "of \"session.updated\".";
  static constexpr auto JsonFields() {
    using S = Session;
    return std::make_tuple(
        json::F("id", &S::ID), json::F("chain_id", &S::ChainID).Doc("the session's own chain"),
        json::F("cwd", &S::CWD).Doc("the working directory it belongs to"),
        json::F("title", &S::Title).Doc("made from the first message"),
        json::F("routing_key", &S::RoutingKey)
            .Doc("the key the host routes the session's perceptions by"),
        json::F("created_at", &S::CreatedAt).Doc("0001-01-01T00:00:00Z when never set"),
        json::F("updated_at", &S::UpdatedAt), json::F("last_message_at", &S::LastMessageAt),
        json::F("workspace_context", &S::WorkspaceContext_, json::kOmitEmpty)
            .Doc("the context sent with the session's first message"));
  }
};

// A file or directory a client attaches to a message. Only the path counts:
// the bridge inspects it and replaces everything else. The other members are
// those of an inspected attachment, so a client may send one back as it got
// it; they are read (a mistyped one fails the request) and then dropped.
struct MessageAttachment {
  static constexpr std::string_view kJsonDoc =
      "A file or directory attached to a message. Only path counts: the bridge inspects the "
      "path and replaces the rest, which a client may send back as it got it.";
  std::string Kind;
  std::string Category;
  std::string Path;  // relative paths are taken against the message's cwd
  std::string Name;
  std::string MIMEType;
  int64_t SizeBytes = 0;
  bool IsDirectory = false;
  std::string HandlingHint;
  std::vector<std::string> PreferredTools;

  static constexpr auto JsonFields() {
    using A = MessageAttachment;
    return std::make_tuple(
        json::F("kind", &A::Kind, json::kOmitEmpty),
        json::F("category", &A::Category, json::kOmitEmpty),
        json::F("path", &A::Path).Doc("relative paths are taken against the message's cwd"),
        json::F("name", &A::Name, json::kOmitEmpty),
        json::F("mime_type", &A::MIMEType, json::kOmitEmpty),
        json::F("size_bytes", &A::SizeBytes, json::kOmitEmpty),
        json::F("is_directory", &A::IsDirectory, json::kOmitEmpty),
        json::F("handling_hint", &A::HandlingHint, json::kOmitEmpty),
        json::F("preferred_tools", &A::PreferredTools, json::kOmitEmpty));
  }
};

// Parameters of "message.send". Without a session id (or with an unknown
// one) a new session is made for CWD; without a chain id the message goes to
// the session's own chain.
struct SendMessageParams {
  static constexpr std::string_view kJsonDoc =
      "Parameters of \"message.send\". Without a session id (or with an unknown one) a new "
      "session is made for cwd; without a chain id the message goes to the session's own "
      "chain.";
  std::string SessionID;
  std::string ChainID;
  std::string CWD;
  std::string Text;
  std::vector<MessageAttachment> Attachments;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("session_id", &SendMessageParams::SessionID, json::kOmitEmpty),
        json::F("chain_id", &SendMessageParams::ChainID, json::kOmitEmpty),
        json::F("cwd", &SendMessageParams::CWD).Doc("an absolute working directory"),
        json::F("text", &SendMessageParams::Text).Doc("the user's message"),
        json::F("attachments", &SendMessageParams::Attachments, json::kOmitEmpty));
  }
};

// The answer of "message.send" and "session.resume": the session and the
// chain the client should follow.
struct SendMessageResult {
  static constexpr std::string_view kJsonDoc =
      "The answer of \"message.send\" and \"session.resume\": the session and the chain to "
      "follow.";
  protocol::Session Session_;
  std::string ChainID;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("session", &SendMessageResult::Session_),
                           json::F("chain_id", &SendMessageResult::ChainID));
  }
};

}  // namespace dovrin::protocol
