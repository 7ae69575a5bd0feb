// The development host's records: what it keeps in its store and writes on the
// bus and the control API. Keys are the host's own wire keys.
//
//   NodeRecord n = ...;
//   std::string text = json::Encode(n);   // {"id":...,"chain_id":...,"sequence":1,...}
//
// Plain values: copy them freely; they are not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "pluginsdk/records.h"
#include "support/json.h"

namespace dovrin::devhost {

using json::F;
using json::kOmitEmpty;

// One plugin storage entry.
struct StorageEntry {
  std::string Namespace;
  std::string Key;
  json::Value Value;
  std::string CreatedAt;
  std::string UpdatedAt;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("namespace", &StorageEntry::Namespace), F("key", &StorageEntry::Key),
                           F("value", &StorageEntry::Value),
                           F("created_at", &StorageEntry::CreatedAt),
                           F("updated_at", &StorageEntry::UpdatedAt));
  }
};

// One page of a namespace; NextCursor is empty on the last page.
struct StoragePage {
  std::vector<StorageEntry> Entries;
  std::string NextCursor;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("entries", &StoragePage::Entries),
                           F("next_cursor", &StoragePage::NextCursor));
  }
};

inline constexpr const char* kChainActive = "active";
inline constexpr const char* kChainClosed = "closed";

struct ChainRecord {
  std::string ID;
  std::optional<std::string> ParentChainID;  // absent for the main chain
  bool IsMain = false;
  std::string Status;
  std::optional<std::string> Purpose;
  std::string RoutingKey;
  std::string CreatedAt;
  std::string UpdatedAt;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        F("id", &ChainRecord::ID), F("parent_chain_id", &ChainRecord::ParentChainID, kOmitEmpty),
        F("is_main", &ChainRecord::IsMain), F("status", &ChainRecord::Status),
        F("purpose", &ChainRecord::Purpose, kOmitEmpty),
        F("routing_key", &ChainRecord::RoutingKey, kOmitEmpty),
        F("created_at", &ChainRecord::CreatedAt), F("updated_at", &ChainRecord::UpdatedAt));
  }
};

// The answer to "chain.child.create": the record the plugin decodes.
using ChildChainResult = pluginsdk::ChildChainResult;

// One timeline node; also the data of an "agent.chain.node.appended" event.
struct NodeRecord {
  std::string ID;
  std::string ChainID;
  int64_t Sequence = 0;
  std::string NodeType;
  std::string Role;
  json::Object Content;
  json::Object Metadata;
  double ImportanceScore = 0;
  bool IsCompressed = false;
  std::optional<std::string> CompressedBy;
  std::optional<std::string> ParentNodeID;
  std::string CreatedAt;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("id", &NodeRecord::ID), F("chain_id", &NodeRecord::ChainID),
                           F("sequence", &NodeRecord::Sequence),
                           F("node_type", &NodeRecord::NodeType), F("role", &NodeRecord::Role),
                           F("content", &NodeRecord::Content, kOmitEmpty),
                           F("metadata", &NodeRecord::Metadata, kOmitEmpty),
                           F("importance_score", &NodeRecord::ImportanceScore),
                           F("is_compressed", &NodeRecord::IsCompressed),
                           F("compressed_by", &NodeRecord::CompressedBy, kOmitEmpty),
                           F("parent_node_id", &NodeRecord::ParentNodeID, kOmitEmpty),
                           F("created_at", &NodeRecord::CreatedAt, kOmitEmpty));
  }
};

// ---- models, channels, routes ----

struct ChannelRuntime {
  std::string State;
  static constexpr auto JsonFields() { return std::make_tuple(F("state", &ChannelRuntime::State)); }
};

// A channel as the control API shows it; the credential itself never leaves the store.
struct ChannelView {
  uint64_t ID = 0;
  std::string Name;
  std::string Provider;
  std::string Protocol;
  std::string APIBase;
  bool CredentialConfigured = false;
  int64_t ModelCount = 0;
  bool Enabled = false;
  bool AutoHealthEnabled = false;
  ChannelRuntime Runtime;
  static constexpr auto JsonFields() {
    using V = ChannelView;
    return std::make_tuple(F("id", &V::ID), F("name", &V::Name), F("provider", &V::Provider),
                           F("protocol", &V::Protocol), F("api_base", &V::APIBase),
                           F("credential_configured", &V::CredentialConfigured),
                           F("model_count", &V::ModelCount), F("enabled", &V::Enabled),
                           F("auto_health_enabled", &V::AutoHealthEnabled),
                           F("runtime", &V::Runtime));
  }
};

// The body of a channel creation or update.
struct ChannelInput {
  std::string Name;
  std::string Provider;
  std::string Protocol;
  std::string APIBase;
  std::string APIKey;
  bool Enabled = false;
  bool AutoHealthEnabled = false;
  static constexpr auto JsonFields() {
    using V = ChannelInput;
    return std::make_tuple(F("name", &V::Name), F("provider", &V::Provider),
                           F("protocol", &V::Protocol), F("api_base", &V::APIBase),
                           F("api_key", &V::APIKey), F("enabled", &V::Enabled),
                           F("auto_health_enabled", &V::AutoHealthEnabled));
  }
};

struct ChannelModelView {
  uint64_t ID = 0;
  uint64_t ChannelID = 0;
  std::string ChannelName;
  std::string Protocol;
  std::string UpstreamModelID;
  std::string ModelKey;
  std::string DisplayName;
  bool SupportsTools = false;
  bool SupportsVision = false;
  bool SupportsStreaming = false;
  bool Enabled = false;
  static constexpr auto JsonFields() {
    using V = ChannelModelView;
    return std::make_tuple(
        F("id", &V::ID), F("channel_id", &V::ChannelID), F("channel_name", &V::ChannelName),
        F("protocol", &V::Protocol), F("upstream_model_id", &V::UpstreamModelID),
        F("model_key", &V::ModelKey), F("display_name", &V::DisplayName),
        F("supports_tools", &V::SupportsTools), F("supports_vision", &V::SupportsVision),
        F("supports_streaming", &V::SupportsStreaming), F("enabled", &V::Enabled));
  }
};

// The body of a model creation. Flags a client leaves out keep the defaults.
struct ModelInput {
  std::string UpstreamModelID;
  std::string ModelKey;
  std::string DisplayName;
  bool SupportsTools = false;
  bool SupportsVision = false;
  bool SupportsStreaming = true;
  bool Enabled = true;
  static constexpr auto JsonFields() {
    using V = ModelInput;
    return std::make_tuple(
        F("upstream_model_id", &V::UpstreamModelID), F("model_key", &V::ModelKey),
        F("display_name", &V::DisplayName), F("supports_tools", &V::SupportsTools),
        F("supports_vision", &V::SupportsVision), F("supports_streaming", &V::SupportsStreaming),
        F("enabled", &V::Enabled));
  }
};

struct RouteCandidate {
  int64_t Position = 0;
  std::string TargetType;
  std::optional<uint64_t> ChannelID;
  std::optional<uint64_t> ChannelModelID;
  std::string ModelKey;
  static constexpr auto JsonFields() {
    using V = RouteCandidate;
    return std::make_tuple(F("position", &V::Position), F("target_type", &V::TargetType),
                           F("channel_id", &V::ChannelID),
                           F("channel_model_id", &V::ChannelModelID), F("model_key", &V::ModelKey));
  }
};

struct RouteView {
  uint64_t ID = 0;
  std::string Purpose;
  bool UseStreaming = false;
  int64_t MaxAttempts = 0;
  double TotalBudgetSeconds = 0;
  std::string AllCoolingPolicy;
  bool Enabled = false;
  std::vector<RouteCandidate> Candidates;
  static constexpr auto JsonFields() {
    using V = RouteView;
    return std::make_tuple(F("id", &V::ID), F("purpose", &V::Purpose),
                           F("use_streaming", &V::UseStreaming), F("max_attempts", &V::MaxAttempts),
                           F("total_budget_seconds", &V::TotalBudgetSeconds),
                           F("all_cooling_policy", &V::AllCoolingPolicy), F("enabled", &V::Enabled),
                           F("candidates", &V::Candidates));
  }
};

// ---- plugins, skills, applications ----

struct PluginRecord {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Mode;
  std::string Transport;
  std::string Trust;
  bool RuntimeIO = false;
  std::string Status;
  bool IsEnabled = false;
  std::optional<std::string> ErrorMsg;
  std::string Version;
  std::string Description;
  static constexpr auto JsonFields() {
    using V = PluginRecord;
    return std::make_tuple(
        F("id", &V::ID), F("name", &V::Name), F("type", &V::Type), F("mode", &V::Mode, kOmitEmpty),
        F("transport", &V::Transport, kOmitEmpty), F("trust", &V::Trust, kOmitEmpty),
        F("runtime_io", &V::RuntimeIO), F("status", &V::Status), F("is_enabled", &V::IsEnabled),
        F("error_msg", &V::ErrorMsg, kOmitEmpty), F("version", &V::Version, kOmitEmpty),
        F("description", &V::Description, kOmitEmpty));
  }
};

struct SkillRecord {
  std::string Name;
  std::string Description;
  std::string WhenToUse;
  std::vector<std::string> TriggerKeywords;
  std::string Version;
  std::string Path;
  std::string Hash;
  std::string LoadedAt;
  std::string Source;
  std::string Status;
  bool IsActive = false;
  bool DisableModelInvocation = false;
  bool UserInvocable = false;
  static constexpr auto JsonFields() {
    using V = SkillRecord;
    return std::make_tuple(F("name", &V::Name), F("description", &V::Description, kOmitEmpty),
                           F("when_to_use", &V::WhenToUse, kOmitEmpty),
                           F("trigger_keywords", &V::TriggerKeywords, kOmitEmpty),
                           F("version", &V::Version, kOmitEmpty), F("path", &V::Path, kOmitEmpty),
                           F("hash", &V::Hash, kOmitEmpty), F("loaded_at", &V::LoadedAt),
                           F("source", &V::Source, kOmitEmpty), F("status", &V::Status, kOmitEmpty),
                           F("is_active", &V::IsActive),
                           F("disable_model_invocation", &V::DisableModelInvocation),
                           F("user_invocable", &V::UserInvocable));
  }
};

struct InstanceRecord {
  std::string ApplicationID;
  int64_t Instance = 0;  // 1, 2, ... per application
  std::string InstanceID;
  std::string ChainID;
  std::string Status;
  std::vector<std::string> Tools;
  std::string StartedAt;
  std::string LastUsedAt;
  static constexpr auto JsonFields() {
    using V = InstanceRecord;
    return std::make_tuple(F("application_id", &V::ApplicationID), F("instance", &V::Instance),
                           F("instance_id", &V::InstanceID), F("chain_id", &V::ChainID),
                           F("status", &V::Status), F("tools", &V::Tools, kOmitEmpty),
                           F("started_at", &V::StartedAt), F("last_used_at", &V::LastUsedAt));
  }
};

inline constexpr const char* kInstanceOpen = "open";
inline constexpr const char* kInstanceClosed = "closed";

struct ApplicationRecord {
  std::string ID;
  std::string Name;
  std::string Version;
  std::string Description;
  std::vector<std::string> Keywords;
  std::vector<std::string> UseCases;
  std::string Runtime;
  std::string Source;
  bool IsEnabled = false;
  json::Object Config;
  std::vector<InstanceRecord> OpenInstances;
  static constexpr auto JsonFields() {
    using V = ApplicationRecord;
    return std::make_tuple(
        F("id", &V::ID), F("name", &V::Name), F("version", &V::Version, kOmitEmpty),
        F("description", &V::Description, kOmitEmpty), F("keywords", &V::Keywords, kOmitEmpty),
        F("use_cases", &V::UseCases, kOmitEmpty), F("runtime", &V::Runtime, kOmitEmpty),
        F("source", &V::Source, kOmitEmpty), F("is_enabled", &V::IsEnabled),
        F("config", &V::Config, kOmitEmpty), F("open_instances", &V::OpenInstances, kOmitEmpty));
  }
};

}  // namespace dovrin::devhost
