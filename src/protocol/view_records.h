// View records of the client protocol: what "hello", "session.list",
// "chain.list", "session.resume", "chain.resume", "chain.stop" and the
// history methods "chain.nodes" and "chain.nodes.page" take and give.
//
//   NodesPageParams p{.ChainID = "c1", .BeforeSeq = 120, .Limit = 50};
//   std::string params = json::Encode(p);  // {"chain_id":"c1","before_seq":120,"limit":50}
//   NodesPageResult page;
//   Status st = json::DecodeText(result_text, page);  // page.Nodes: oldest first
//
// Plain values: copy them freely; they are not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "protocol/chain.h"
#include "protocol/model_records.h"
#include "protocol/protocol.h"
#include "protocol/purposes.h"
#include "protocol/session_records.h"
#include "support/json.h"

namespace dovrin::protocol {

struct HelloParams {
  static constexpr std::string_view kJsonDoc =
      "Parameters of \"hello\", \"session.list\" and \"chain.list\".";
  std::string CWD;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("cwd", &HelloParams::CWD)
                               .Doc("the client's working directory (normalised by the bridge)"));
  }
};

struct ResumeParams {
  static constexpr std::string_view kJsonDoc =
      "Parameters of \"session.resume\" (the session with session_id when given, else the "
      "session owning chain_id; cwd only orders the sessions read; with neither id it fails, "
      "as it does for an id no session has: a new session starts with message.send) and of "
      "\"chain.resume\" (chain_id alone is read).";
  std::string SessionID;
  std::string ChainID;
  std::string CWD;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("session_id", &ResumeParams::SessionID, json::kOmitEmpty),
                           json::F("chain_id", &ResumeParams::ChainID, json::kOmitEmpty),
                           json::F("cwd", &ResumeParams::CWD, json::kOmitEmpty));
  }
};

struct HelloResult {
  static constexpr std::string_view kJsonDoc =
      "The answer of \"hello\". Lists whose reading failed are null.";
  int Version = kProtocolVersion;
  std::string PluginID;
  std::string CWD;
  protocol::WorkspaceContext WorkspaceContext_;
  std::vector<Session> Sessions;
  ChainList Chains;
  std::optional<std::vector<Model>> Models;
  std::optional<std::vector<ModelPurpose>> ModelPurposes;
  std::optional<std::vector<Provider>> Providers;
  std::optional<Model> CurrentModel;
  static constexpr auto JsonFields() {
    using H = HelloResult;
    return std::make_tuple(
        json::F("version", &H::Version).Doc("the protocol version"),
        json::F("plugin_id", &H::PluginID).Doc("the host's id of this plugin"),
        json::F("cwd", &H::CWD).Doc("the requested directory, normalised"),
        json::F("workspace_context", &H::WorkspaceContext_),
        json::F("sessions", &H::Sessions).Doc("in display order for cwd"),
        json::F("chains", &H::Chains).Doc("annotated for cwd; null when the host listed null"),
        json::F("models", &H::Models), json::F("model_purposes", &H::ModelPurposes),
        json::F("providers", &H::Providers),
        json::F("current_model", &H::CurrentModel, json::kOmitEmpty)
            .Doc("the model of \"brain_thinking\""));
  }
};

struct StopChainParams {
  static constexpr std::string_view kJsonDoc = "Parameters of \"chain.stop\".";
  std::string ChainID;
  std::string CWD;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("chain_id", &StopChainParams::ChainID)
                               .Doc("the chain to stop; surrounding white space is ignored"),
                           json::F("cwd", &StopChainParams::CWD, json::kOmitEmpty)
                               .Doc("the directory whose view of the chains is taken"));
  }
};

struct StopChainResult {
  static constexpr std::string_view kJsonDoc = "The answer of \"chain.stop\".";
  std::vector<std::string> StoppedChainIDs;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("stopped_chain_ids", &StopChainResult::StoppedChainIDs)
                               .Doc("the closed chains in closing order; [] when none"));
  }
};

struct NodesParams {
  static constexpr std::string_view kJsonDoc = "Parameters of \"chain.nodes\".";
  std::string ChainID;
  int64_t Limit = 0;
  int64_t FromSeq = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("chain_id", &NodesParams::ChainID),
                           json::F("limit", &NodesParams::Limit, json::kOmitEmpty)
                               .Doc("<= 0 or absent: the configured history limit; at most 1000"),
                           json::F("from_seq", &NodesParams::FromSeq, json::kOmitEmpty)
                               .Doc("> 0: the nodes that follow this sequence number (whether the "
                                    "node numbered from_seq comes too is the host's choice: pass "
                                    "the highest sequence you hold and drop nodes at or below it)"));
  }
};

// The answer of "chain.nodes", in the host's order. Without from_seq the
// latest nodes come from the control API as Node records (null when the host
// listed null). With from_seq, or when the control API fails, they come from
// the bus as the host's own node records, passed on as they are ([] when
// none): the keys of Node, but with importance_score and is_compressed always
// written, compressed_by whenever the host set it, and parent_node_id
// besides. Node reads both.
using NodesResult = NodeList;

struct NodesPageParams {
  static constexpr std::string_view kJsonDoc = "Parameters of \"chain.nodes.page\".";
  std::string ChainID;
  int64_t BeforeSeq = 0;
  int64_t Limit = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("chain_id", &NodesPageParams::ChainID),
        json::F("before_seq", &NodesPageParams::BeforeSeq)
            .Doc("the page ends just before this sequence number"),
        json::F("limit", &NodesPageParams::Limit, json::kOmitEmpty).Doc("< 1 or absent: 50"));
  }
};

struct NodesPageResult {
  static constexpr std::string_view kJsonDoc = "The answer of \"chain.nodes.page\".";
  NodeList Nodes;
  bool ReachedStart = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("nodes", &NodesPageResult::Nodes)
                               .Doc("oldest first; [] when before_seq is absent or below 2 (no "
                                    "chain is read then, so an unknown one answers this too); "
                                    "null when the chain has no node before before_seq"),
                           json::F("reached_start", &NodesPageResult::ReachedStart)
                               .Doc("nodes begins with the chain's first node"));
  }
};

}  // namespace dovrin::protocol
