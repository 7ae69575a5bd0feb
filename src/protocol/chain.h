// Chain and node records of the client protocol.
//
// `Chain` is one host conversation chain as clients see it, `Node` one entry of
// a chain's timeline. Both are decoded from what the host reports and written to
// clients with the same keys:
//
//   std::vector<Chain> chains;
//   Status st = json::DecodeText(host_reply, chains);
//   std::string line = json::Encode(chains);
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

struct Chain {
  static constexpr std::string_view kJsonDoc =
      "One host conversation chain. The members up to updated_at come from the host; depth, "
      "session_id and in_current_cwd are computed for the requesting client's directory.";
  std::string ID;
  std::optional<std::string> ParentChainID;
  bool IsMain = false;
  std::string Status;
  std::optional<std::string> Purpose;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  int Depth = 0;
  std::string SessionID;
  bool InCurrentCWD = false;

  static constexpr auto JsonFields() {
    using C = Chain;
    return std::make_tuple(
        json::F("id", &C::ID),
        json::F("parent_chain_id", &C::ParentChainID, json::kOmitEmpty)
            .Doc("the chain that delegated to this one; absent for a chain without parent"),
        json::F("is_main", &C::IsMain), json::F("status", &C::Status).Doc("the host's status"),
        json::F("purpose", &C::Purpose, json::kOmitEmpty)
            .Doc("the host's description of the chain's job"),
        json::F("created_at", &C::CreatedAt, json::kOmitEmpty),
        json::F("updated_at", &C::UpdatedAt, json::kOmitEmpty),
        json::F("depth", &C::Depth, json::kOmitEmpty).Doc("the number of ancestors"),
        json::F("session_id", &C::SessionID, json::kOmitEmpty).Doc("the owning session, if any"),
        json::F("in_current_cwd", &C::InCurrentCWD, json::kOmitEmpty)
            .Doc("its session belongs to the requesting client's directory"));
  }
};

struct Node {
  static constexpr std::string_view kJsonDoc =
      "One entry of a chain's timeline; the data of \"node.appended\".";
  std::string ID;
  std::string ChainID;
  int64_t Sequence = 0;
  int64_t Seq = 0;
  std::string NodeType;
  std::string Role;
  json::Object Content;
  json::Object Metadata;
  double ImportanceScore = 0;
  bool IsCompressed = false;
  std::string CompressedBy;
  std::string CreatedAt;

  static constexpr auto JsonFields() {
    using N = Node;
    return std::make_tuple(
        json::F("id", &N::ID), json::F("chain_id", &N::ChainID),
        json::F("sequence", &N::Sequence)
            .Doc("position in the chain; later nodes have larger numbers"),
        json::F("seq", &N::Seq, json::kOmitEmpty)
            .Doc("a second sequence number, passed through when the source has one"),
        json::F("node_type", &N::NodeType), json::F("role", &N::Role),
        json::F("content", &N::Content, json::kOmitEmpty)
            .Doc("the host's own; its \"text\" member holds the node's text when it has one"),
        json::F("metadata", &N::Metadata, json::kOmitEmpty),
        json::F("importance_score", &N::ImportanceScore, json::kOmitEmpty),
        json::F("is_compressed", &N::IsCompressed, json::kOmitEmpty),
        json::F("compressed_by", &N::CompressedBy, json::kOmitEmpty),
        json::F("created_at", &N::CreatedAt, json::kOmitEmpty).Doc("as the host wrote it"));
  }
};

// The member of a node's content that holds its text, when it has one. The
// rest of the content is the host's own and has no fixed shape.
inline constexpr const char* kNodeContentText = "text";

// Lists as the host sends them: absent (written null) when the host answered
// null, otherwise the list, possibly empty (written []).
using ChainList = std::optional<std::vector<Chain>>;
using NodeList = std::optional<std::vector<Node>>;

}  // namespace dovrin::protocol
