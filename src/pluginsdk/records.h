// Records exchanged with the host: the handshake, the host requests' payloads
// and answers, and the host services' results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json.h"

namespace dovrin::pluginsdk {

using json::F;
using json::kOmitEmpty;

// ---- handshake ----

struct HelloRequest {
  // Of the fields in this struct, this is the one not marked kOmitEmpty. SDK::hello sends the
  // plugin's PluginID() both here and in Name.
  std::string PluginID;
  std::string Name;
  std::string Version;
  // SDK::hello sends 1; the 0 is only what a request holds before it is filled in.
  int64_t ProtocolVersion = 0;
  std::string Transport;
  // Chosen by resolveCapsWanted: the list set on the SDK, else the one in DOVRIN_PLUGIN_CAPS, else
  // the defaults. What the host agrees to comes back in HelloResponse::CapsGranted.
  std::vector<std::string> CapsWanted;
  std::vector<std::string> CapsProvides;
  // Pairs each wire key with a pointer to its member. The key strings are the contract with the
  // host, so a member can be renamed freely but a key cannot, and a new member has no key until it
  // is listed here.
  static constexpr auto JsonFields() {
    return std::make_tuple(F("plugin_id", &HelloRequest::PluginID),
                           F("name", &HelloRequest::Name, kOmitEmpty),
                           F("version", &HelloRequest::Version, kOmitEmpty),
                           F("protocol_version", &HelloRequest::ProtocolVersion, kOmitEmpty),
                           F("transport", &HelloRequest::Transport, kOmitEmpty),
                           F("caps_want", &HelloRequest::CapsWanted, kOmitEmpty),
                           F("caps_provides", &HelloRequest::CapsProvides, kOmitEmpty));
  }
};

// Decoded from the Result of the system.hello answer. When decoding fails, hello fails too, and
// ServeRW returns that error before it dispatches any request.
struct HelloResponse {
  int64_t ProtocolVersion = 0;
  std::string ServerVersion;
  std::string ServerTime;
  // Copied to the connection and to the SDK's caps_granted_ before handshaken_ is set, so a
  // request that waited for the handshake already sees the grants.
  std::vector<std::string> CapsGranted;
  int64_t HeartbeatInterval = 0;
  int64_t MaxFrameBytes = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("protocol_version", &HelloResponse::ProtocolVersion),
                           F("server_version", &HelloResponse::ServerVersion),
                           F("server_time", &HelloResponse::ServerTime),
                           F("caps_granted", &HelloResponse::CapsGranted),
                           F("heartbeat_interval", &HelloResponse::HeartbeatInterval),
                           F("max_frame_bytes", &HelloResponse::MaxFrameBytes));
  }
};

// ---- tools, hooks, transmission ----

struct ToolParam {
  std::string Name;
  std::string Type;
  std::string Description;
  bool Required = false;
  std::vector<std::string> Enum;
  // A json::Value rather than a string, so the default can be a number, a boolean or a list, as
  // the parameter's type requires.
  json::Value Default;
  // Items and Properties are plain JSON objects, so a nested schema needs no recursive ToolParam;
  // in return, nothing in this type constrains its shape.
  json::Object Items;
  json::Object Properties;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("name", &ToolParam::Name), F("type", &ToolParam::Type),
                           F("description", &ToolParam::Description),
                           F("required", &ToolParam::Required),
                           F("enum", &ToolParam::Enum, kOmitEmpty),
                           F("default", &ToolParam::Default, kOmitEmpty),
                           F("items", &ToolParam::Items, kOmitEmpty),
                           F("properties", &ToolParam::Properties, kOmitEmpty));
  }
};

// GetTools returns these on load and again after a configuration update, and the SDK registers
// them with the host. Load also puts them in its own answer under "tools".
struct ToolDef {
  // Unregistering goes by this name. setRegisteredToolNames does not record an empty one.
  std::string Name;
  std::string Description;
  std::vector<ToolParam> Parameters;
  // Being optional keeps "no group" distinct from a group whose name is the empty string.
  std::optional<std::string> ParallelGroup;
  bool Internal = false;
  bool CleanupSupported = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("name", &ToolDef::Name), F("description", &ToolDef::Description),
                           F("parameters", &ToolDef::Parameters, kOmitEmpty),
                           F("parallel_group", &ToolDef::ParallelGroup, kOmitEmpty),
                           F("internal", &ToolDef::Internal, kOmitEmpty),
                           F("cleanup_supported", &ToolDef::CleanupSupported, kOmitEmpty));
  }
};

// Starts as a failure: Success is false until the plugin sets it, so a default-constructed result
// reports a failed run without any text.
struct ToolResult {
  bool Success = false;
  std::string Output;
  json::Object Data;
  // answerOf writes the error's text here, or "nil tool result", when Execute gives no result of
  // its own.
  std::string Error;
  // Unset means no hint, which differs from a hint of 0.
  std::optional<int64_t> TokenHint;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("success", &ToolResult::Success),
                           F("output", &ToolResult::Output, kOmitEmpty),
                           F("data", &ToolResult::Data, kOmitEmpty),
                           F("error", &ToolResult::Error, kOmitEmpty),
                           F("token_hint", &ToolResult::TokenHint, kOmitEmpty));
  }
};

struct HookDefinition {
  // The key by which the hook is tracked and unregistered. addRegisteredHookIDs skips an id that
  // is empty or already recorded, so two definitions sharing an id take one entry.
  std::string ID;
  std::string Type;  // HookType
  std::string ToolName;
  bool Async = false;
  int64_t Priority = 0;
  // A double, so a fraction of a second such as 0.5 can be given.
  double TimeoutSeconds = 0;
  std::string OnTimeout;
  std::string OnError;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("id", &HookDefinition::ID), F("type", &HookDefinition::Type),
                           F("tool_name", &HookDefinition::ToolName),
                           F("async", &HookDefinition::Async, kOmitEmpty),
                           F("priority", &HookDefinition::Priority, kOmitEmpty),
                           F("timeout_seconds", &HookDefinition::TimeoutSeconds, kOmitEmpty),
                           F("on_timeout", &HookDefinition::OnTimeout, kOmitEmpty),
                           F("on_error", &HookDefinition::OnError, kOmitEmpty));
  }
};

struct HookEvent {
  std::string Name;
  std::string Phase;
  json::Object Payload;
  std::string ChainID;
  std::string TraceID;
  // The trailing underscore keeps the member from redeclaring the type name Time inside the
  // struct; the wire key is still "time".
  Time Time_;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("name", &HookEvent::Name), F("phase", &HookEvent::Phase),
                           F("payload", &HookEvent::Payload, kOmitEmpty),
                           F("chain_id", &HookEvent::ChainID, kOmitEmpty),
                           F("trace_id", &HookEvent::TraceID, kOmitEmpty),
                           F("time", &HookEvent::Time_));
  }
};

struct HookDecision {
  // Left empty, it becomes "allow" in executeHook before the answer is encoded. A hook with no
  // objection can therefore return a default-constructed decision, while one that means otherwise
  // must say so here.
  std::string Decision;
  std::string Reason;
  json::Object Modify;
  json::Object Metadata;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("decision", &HookDecision::Decision),
                           F("reason", &HookDecision::Reason, kOmitEmpty),
                           F("modify", &HookDecision::Modify, kOmitEmpty),
                           F("metadata", &HookDecision::Metadata, kOmitEmpty));
  }
};

struct TransmissionTarget {
  std::string Platform;
  // Either id, both or neither may be set. The SDK passes the target to SendMessage without
  // checking, so the plugin must handle a target that has neither.
  std::optional<std::string> PlatformUserID;
  std::optional<std::string> PlatformChatID;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("platform", &TransmissionTarget::Platform),
                           F("platform_user_id", &TransmissionTarget::PlatformUserID, kOmitEmpty),
                           F("platform_chat_id", &TransmissionTarget::PlatformChatID, kOmitEmpty));
  }
};

struct UnifiedMessage {
  // Each part is an untyped JSON object, so SendMessage has to inspect the keys itself and decide
  // what to do with a part it does not know.
  std::vector<json::Object> Parts;
  json::Object Metadata;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("parts", &UnifiedMessage::Parts),
                           F("metadata", &UnifiedMessage::Metadata, kOmitEmpty));
  }
};

// answerOf builds this type and ToolResult from one template, so both must keep a Success flag and
// an Error that a std::string can be assigned to.
struct SendResult {
  bool Success = false;
  std::optional<std::string> PlatformMessageID;
  // Optional here, unlike ToolResult::Error, so an unset error can be told from an empty text.
  std::optional<std::string> Error;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("success", &SendResult::Success),
                           F("platform_message_id", &SendResult::PlatformMessageID, kOmitEmpty),
                           F("error", &SendResult::Error, kOmitEmpty));
  }
};

// ---- host services ----

struct PluginStorageEntry {
  std::string Namespace;
  std::string Key;
  // Can hold any JSON value, not just an object.
  json::Value Value;
  std::string CreatedAt;
  std::string UpdatedAt;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("namespace", &PluginStorageEntry::Namespace),
                           F("key", &PluginStorageEntry::Key),
                           F("value", &PluginStorageEntry::Value),
                           F("created_at", &PluginStorageEntry::CreatedAt),
                           F("updated_at", &PluginStorageEntry::UpdatedAt));
  }
};

// Arrives inside an event.deliver envelope, waits in its subscription's queue and reaches the
// handler by const reference.
struct RuntimeEvent {
  std::string Type;
  json::Object Data;
  std::string Source;
  std::string EventID;
  // Held as text, whereas HookEvent::Time_ is a Time.
  std::string Timestamp;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("type", &RuntimeEvent::Type),
                           F("data", &RuntimeEvent::Data, kOmitEmpty),
                           F("source", &RuntimeEvent::Source, kOmitEmpty),
                           F("event_id", &RuntimeEvent::EventID, kOmitEmpty),
                           F("timestamp", &RuntimeEvent::Timestamp, kOmitEmpty));
  }
};

struct ChainNode {
  std::string ID;
  std::string ChainID;
  // Sequence and Seq are separate members with separate keys, "sequence" and "seq", and only the
  // second is marked kOmitEmpty. Setting one does not set the other.
  int64_t Sequence = 0;
  int64_t Seq = 0;
  std::string NodeType;
  std::string Role;
  json::Object Content;
  json::Object Metadata;
  double ImportanceScore = 0;
  bool IsCompressed = false;
  // Unset is distinct from an empty id, and IsCompressed is a flag of its own: nothing in this
  // struct ties the two together.
  std::optional<std::string> CompressedBy;
  std::optional<std::string> ParentNodeID;
  std::string CreatedAt;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        F("id", &ChainNode::ID), F("chain_id", &ChainNode::ChainID),
        F("sequence", &ChainNode::Sequence), F("seq", &ChainNode::Seq, kOmitEmpty),
        F("node_type", &ChainNode::NodeType), F("role", &ChainNode::Role),
        F("content", &ChainNode::Content, kOmitEmpty),
        F("metadata", &ChainNode::Metadata, kOmitEmpty),
        F("importance_score", &ChainNode::ImportanceScore),
        F("is_compressed", &ChainNode::IsCompressed),
        F("compressed_by", &ChainNode::CompressedBy, kOmitEmpty),
        F("parent_node_id", &ChainNode::ParentNodeID, kOmitEmpty),
        F("created_at", &ChainNode::CreatedAt, kOmitEmpty));
  }
};

struct ChildChainResult {
  std::string ChainID;
  std::optional<std::string> ParentChainID;
  std::optional<std::string> Purpose;
  std::string RoutingKey;
  // Inside this struct the member's name hides the Status result type that the SDK's methods
  // return.
  std::string Status;
  bool Created = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("chain_id", &ChildChainResult::ChainID),
                           F("parent_chain_id", &ChildChainResult::ParentChainID, kOmitEmpty),
                           F("purpose", &ChildChainResult::Purpose, kOmitEmpty),
                           F("routing_key", &ChildChainResult::RoutingKey, kOmitEmpty),
                           F("status", &ChildChainResult::Status, kOmitEmpty),
                           F("created", &ChildChainResult::Created));
  }
};

}  // namespace dovrin::pluginsdk
