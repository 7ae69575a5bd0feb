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
#include <tuple>
#include <vector>

#include "protocol/chain.h"
#include "protocol/model_records.h"
#include "protocol/protocol.h"
#include "protocol/purposes.h"
#include "protocol/session_records.h"
#include "support/json.h"

namespace dovrin::protocol {

// Parameters of "hello", "session.list" and "chain.list": the client's
// working directory (normalised by the bridge).
struct HelloParams {
  std::string CWD;
  static constexpr auto JsonFields() { return std::make_tuple(json::F("cwd", &HelloParams::CWD)); }
};

// Parameters of "session.resume" (the session with SessionID when given, else
// the owner of ChainID) and of "chain.resume" (ChainID alone is read).
struct ResumeParams {
  std::string SessionID;
  std::string ChainID;
  std::string CWD;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("session_id", &ResumeParams::SessionID, json::kOmitEmpty),
                           json::F("chain_id", &ResumeParams::ChainID, json::kOmitEmpty),
                           json::F("cwd", &ResumeParams::CWD, json::kOmitEmpty));
  }
};

// The answer of "hello". Lists whose reading failed are null.
struct HelloResult {
  int Version = kProtocolVersion;
  std::string PluginID;
  std::string CWD;  // the requested directory after normalizeCWD
  protocol::WorkspaceContext WorkspaceContext_;
  std::vector<Session> Sessions;  // in display order for CWD
  ChainList Chains;               // annotated for CWD; null when the host listed null
  std::optional<std::vector<Model>> Models;
  std::optional<std::vector<ModelPurpose>> ModelPurposes;
  std::optional<std::vector<Provider>> Providers;
  std::optional<Model> CurrentModel;  // the model of "brain_thinking"
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("version", &HelloResult::Version), json::F("plugin_id", &HelloResult::PluginID),
        json::F("cwd", &HelloResult::CWD),
        json::F("workspace_context", &HelloResult::WorkspaceContext_),
        json::F("sessions", &HelloResult::Sessions), json::F("chains", &HelloResult::Chains),
        json::F("models", &HelloResult::Models),
        json::F("model_purposes", &HelloResult::ModelPurposes),
        json::F("providers", &HelloResult::Providers),
        json::F("current_model", &HelloResult::CurrentModel, json::kOmitEmpty));
  }
};

// Parameters of "chain.stop".
struct StopChainParams {
  std::string ChainID;  // surrounding white space is ignored
  std::string CWD;      // the directory whose view of the chains is taken
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("chain_id", &StopChainParams::ChainID),
                           json::F("cwd", &StopChainParams::CWD, json::kOmitEmpty));
  }
};

// The answer of "chain.stop": the closed chains in closing order ([] when none).
struct StopChainResult {
  std::vector<std::string> StoppedChainIDs;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("stopped_chain_ids", &StopChainResult::StoppedChainIDs));
  }
};

// Parameters of "chain.nodes".
struct NodesParams {
  std::string ChainID;
  int64_t Limit = 0;    // <= 0: the configured history limit; at most 1000
  int64_t FromSeq = 0;  // > 0: the nodes from this sequence on
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("chain_id", &NodesParams::ChainID),
                           json::F("limit", &NodesParams::Limit, json::kOmitEmpty),
                           json::F("from_seq", &NodesParams::FromSeq, json::kOmitEmpty));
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

// Parameters of "chain.nodes.page".
struct NodesPageParams {
  std::string ChainID;
  int64_t BeforeSeq = 0;  // the page ends just before this sequence number
  int64_t Limit = 0;      // < 1: 50
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("chain_id", &NodesPageParams::ChainID),
                           json::F("before_seq", &NodesPageParams::BeforeSeq),
                           json::F("limit", &NodesPageParams::Limit, json::kOmitEmpty));
  }
};

// The answer of "chain.nodes.page".
struct NodesPageResult {
  NodeList Nodes;             // oldest first; null when the scan found nothing
  bool ReachedStart = false;  // Nodes begins with the chain's first node
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("nodes", &NodesPageResult::Nodes),
                           json::F("reached_start", &NodesPageResult::ReachedStart));
  }
};

}  // namespace dovrin::protocol
