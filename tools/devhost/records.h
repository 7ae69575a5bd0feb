// The development host's records: what it keeps in its store and writes on the
// bus and the control API. Records whose JSON the plugin reads back are the
// shared declarations (the bus records of the plugin SDK, the control API
// records of the client protocol); the host's own are those only it reads or
// writes.
//
//   ChainNode n = ...;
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
#include "protocol/admin_records.h"
#include "protocol/llm_records.h"
#include "support/json.h"

namespace dovrin::devhost {

using json::F;
using json::kOmitEmpty;

// ---- bus records ----

using pluginsdk::ChainNode;  // also the data of an "agent.chain.node.appended" event
using pluginsdk::ChildChainResult;
using pluginsdk::HelloRequest;
using pluginsdk::HelloResponse;
using pluginsdk::PluginStorageEntry;

// One page of a namespace; NextCursor is empty on the last page.
struct StoragePage {
  std::vector<PluginStorageEntry> Entries;
  std::string NextCursor;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("entries", &StoragePage::Entries),
                           F("next_cursor", &StoragePage::NextCursor));
  }
};

// ---- chains ----

inline constexpr const char* kChainActive = "active";
inline constexpr const char* kChainClosed = "closed";

// A chain as the host keeps and lists it: with the routing key it was created
// for and the timestamps as stored.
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

// ---- models, channels, routes ----

using protocol::channelModelView;
using protocol::channelRuntime;
using protocol::channelView;
using protocol::routeCandidate;
using protocol::routeView;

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

// ---- configuration, token, plugins, skills, applications ----

using protocol::Application;
using protocol::ApplicationInstallParams;
using protocol::ApplicationInstance;
using protocol::AuthTokenRegenerateResult;
using protocol::AuthTokenStatus;
using protocol::ConfigField;
using protocol::ConfigModule;
using protocol::ConfigSchemaResult;
using protocol::ConfigUpdateBody;
using protocol::Skill;
using HostPlugin = protocol::Plugin;  // the name the plugin side uses too

inline constexpr const char* kInstanceOpen = "open";
inline constexpr const char* kInstanceClosed = "closed";

}  // namespace dovrin::devhost
