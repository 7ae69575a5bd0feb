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
#include <tuple>
#include <vector>

#include "support/json.h"
#include "support/time.h"

namespace dovrin::protocol {

struct Chain {
  // Read from the host's chain list.
  std::string ID;
  std::optional<std::string> ParentChainID;  // absent for a chain without parent
  bool IsMain = false;
  std::string Status;
  std::optional<std::string> Purpose;  // the host's description of the chain's job
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;

  // Computed for the requesting client when the list is annotated.
  int Depth = 0;          // number of ancestors
  std::string SessionID;  // the owning session, if any
  bool InCurrentCWD = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("id", &Chain::ID),
                           json::F("parent_chain_id", &Chain::ParentChainID, json::kOmitEmpty),
                           json::F("is_main", &Chain::IsMain), json::F("status", &Chain::Status),
                           json::F("purpose", &Chain::Purpose, json::kOmitEmpty),
                           json::F("created_at", &Chain::CreatedAt, json::kOmitEmpty),
                           json::F("updated_at", &Chain::UpdatedAt, json::kOmitEmpty),
                           json::F("depth", &Chain::Depth, json::kOmitEmpty),
                           json::F("session_id", &Chain::SessionID, json::kOmitEmpty),
                           json::F("in_current_cwd", &Chain::InCurrentCWD, json::kOmitEmpty));
  }
};

struct Node {
  std::string ID;
  std::string ChainID;
  int64_t Sequence = 0;  // position in the chain; later nodes have larger numbers
  int64_t Seq = 0;       // a second sequence number, passed through when the source has one
  std::string NodeType;
  std::string Role;
  json::Object Content;
  json::Object Metadata;
  double ImportanceScore = 0;
  bool IsCompressed = false;
  std::string CompressedBy;
  std::string CreatedAt;  // kept as the host wrote it

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("id", &Node::ID), json::F("chain_id", &Node::ChainID),
                           json::F("sequence", &Node::Sequence),
                           json::F("seq", &Node::Seq, json::kOmitEmpty),
                           json::F("node_type", &Node::NodeType), json::F("role", &Node::Role),
                           json::F("content", &Node::Content, json::kOmitEmpty),
                           json::F("metadata", &Node::Metadata, json::kOmitEmpty),
                           json::F("importance_score", &Node::ImportanceScore, json::kOmitEmpty),
                           json::F("is_compressed", &Node::IsCompressed, json::kOmitEmpty),
                           json::F("compressed_by", &Node::CompressedBy, json::kOmitEmpty),
                           json::F("created_at", &Node::CreatedAt, json::kOmitEmpty));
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
