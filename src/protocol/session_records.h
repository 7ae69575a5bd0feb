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
#include <tuple>
#include <vector>

#include "support/json.h"
#include "support/time.h"

namespace dovrin::protocol {

// One instruction file included in a workspace context.
struct InstructionSource {
  std::string Path;           // relative to the project root (base name when no relative path)
  int64_t SizeBytes = 0;      // size on disk
  int64_t IncludedBytes = 0;  // byte length of the text included for it
  bool Truncated = false;     // the included text is not the whole file

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("path", &InstructionSource::Path),
                           json::F("size_bytes", &InstructionSource::SizeBytes),
                           json::F("included_bytes", &InstructionSource::IncludedBytes),
                           json::F("truncated", &InstructionSource::Truncated, json::kOmitEmpty));
  }
};

// What the agent is told of a directory's own instruction files: the answer
// of "workspace.context", part of "hello", and stored inside a session.
struct WorkspaceContext {
  std::string CWD;                                  // the working directory after normalizeCWD
  std::string ProjectRoot;                          // the repository root found for it
  std::vector<InstructionSource> InstructionFiles;  // in inclusion order
  int64_t InstructionBytes = 0;                     // sum of IncludedBytes
  // Some file was cut, or candidates were left unread because a limit was hit.
  bool InstructionsTruncated = false;
  std::string InstructionFingerprint;  // 16 lowercase hex digits, empty with no file

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("cwd", &WorkspaceContext::CWD),
        json::F("project_root", &WorkspaceContext::ProjectRoot),
        json::F("instruction_files", &WorkspaceContext::InstructionFiles, json::kOmitEmpty),
        json::F("instruction_bytes", &WorkspaceContext::InstructionBytes, json::kOmitEmpty),
        json::F("instructions_truncated", &WorkspaceContext::InstructionsTruncated,
                json::kOmitEmpty),
        json::F("instruction_fingerprint", &WorkspaceContext::InstructionFingerprint,
                json::kOmitEmpty));
  }
};

// Parameters of "workspace.context".
struct WorkspaceContextParams {
  std::string CWD;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("cwd", &WorkspaceContextParams::CWD));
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
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("id", &Session::ID), json::F("chain_id", &Session::ChainID),
        json::F("cwd", &Session::CWD), json::F("title", &Session::Title),
        json::F("routing_key", &Session::RoutingKey), json::F("created_at", &Session::CreatedAt),
        json::F("updated_at", &Session::UpdatedAt),
        json::F("last_message_at", &Session::LastMessageAt),
        json::F("workspace_context", &Session::WorkspaceContext_, json::kOmitEmpty));
  }
};

// A file or directory a client attaches to a message. Only the path counts:
// the bridge inspects it and replaces everything else. The other members are
// those of an inspected attachment, so a client may send one back as it got
// it; they are read (a mistyped one fails the request) and then dropped.
struct MessageAttachment {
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
    return std::make_tuple(json::F("kind", &A::Kind, json::kOmitEmpty),
                           json::F("category", &A::Category, json::kOmitEmpty),
                           json::F("path", &A::Path), json::F("name", &A::Name, json::kOmitEmpty),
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
  std::string SessionID;
  std::string ChainID;
  std::string CWD;
  std::string Text;
  std::vector<MessageAttachment> Attachments;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("session_id", &SendMessageParams::SessionID, json::kOmitEmpty),
        json::F("chain_id", &SendMessageParams::ChainID, json::kOmitEmpty),
        json::F("cwd", &SendMessageParams::CWD), json::F("text", &SendMessageParams::Text),
        json::F("attachments", &SendMessageParams::Attachments, json::kOmitEmpty));
  }
};

// The answer of "message.send" and "session.resume": the session and the
// chain the client should follow.
struct SendMessageResult {
  protocol::Session Session_;
  std::string ChainID;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("session", &SendMessageResult::Session_),
                           json::F("chain_id", &SendMessageResult::ChainID));
  }
};

}  // namespace dovrin::protocol
