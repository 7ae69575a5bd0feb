// Chains and their timeline nodes.
#include "devhost/columns.h"
#include "devhost/store.h"
#include "support/time.h"
#include "support/uuid.h"

namespace dovrin::devhost {

namespace {

// Stores chains and their ordered nodes in SQLite and reads them back. Each column table pairs SQL
// names with record fields, so the SELECT text and the row reader come from one list. The public
// methods take mu_ for their whole run, while getChain leaves locking to its caller. AppendNode
// numbers a node within its chain, and ListNodes and LatestNodes page by that number. A row with
// is_main = 1 must exist before MainChain, or CreateChildChain without a parent, can succeed.
const Columns<ChainRecord> kChains{
    "chains",
    Col("id", &ChainRecord::ID),
    Col("parent_chain_id", &ChainRecord::ParentChainID),
    Col("is_main", &ChainRecord::IsMain),
    Col("status", &ChainRecord::Status),
    Col("purpose", &ChainRecord::Purpose),
    Col("routing_key", &ChainRecord::RoutingKey),
    Col("created_at", &ChainRecord::CreatedAt),
    Col("updated_at", &ChainRecord::UpdatedAt),
};

// LatestNodes wraps this SELECT in an outer SELECT *, which keeps the column order, so the same
// reader fits both.
const Columns<ChainNode> kNodes{
    "nodes",
    Col("id", &ChainNode::ID),
    Col("chain_id", &ChainNode::ChainID),
    Col("sequence", &ChainNode::Sequence),
    Col("node_type", &ChainNode::NodeType),
    Col("role", &ChainNode::Role),
    Col("content", &ChainNode::Content),
    Col("metadata", &ChainNode::Metadata),
    Col("importance_score", &ChainNode::ImportanceScore),
    Col("is_compressed", &ChainNode::IsCompressed),
    Col("compressed_by", &ChainNode::CompressedBy),
    Col("parent_node_id", &ChainNode::ParentNodeID),
    Col("created_at", &ChainNode::CreatedAt),
};

}  // namespace

// Call with mu_ held. An unknown id gives an empty optional rather than an error, so callers test
// the result twice.
Result<std::optional<ChainRecord>> Store::getChain(std::string_view id) {
  Stmt st(db_->handle(), kChains.Select() + " WHERE id = ?");
  st.Args(id);
  return st.First(kChains.Reader());
}

Result<ChainRecord> Store::MainChain() {
  MutexLock g(mu_);
  // Should several rows have is_main set, the lowest rowid wins; CreateChildChain uses the same
  // order and so agrees on the parent.
  Stmt st(db_->handle(), kChains.Select() + " WHERE is_main = 1 ORDER BY rowid LIMIT 1");
  auto row = st.Step();
  if (!row) return Fail(row.error());
  if (!*row) return Failf("the state has no main chain");
  return kChains.Read(st);
}

// An empty parent_chain_id hangs the new chain under the main one; any other value must name an
// existing chain. The result is the record built here, not a row read back.
Result<ChainRecord> Store::CreateChildChain(std::string_view purpose, std::string_view routing_key,
                                            std::string_view parent_chain_id) {
  MutexLock g(mu_);
  std::string parent;
  if (parent_chain_id.empty()) {
    Stmt main(db_->handle(), "SELECT id FROM chains WHERE is_main = 1 ORDER BY rowid LIMIT 1");
    auto row = main.Step();
    if (!row) return Fail(row.error());
    if (!*row) return Failf("the state has no main chain");
    parent = main.Text(0);
  } else {
    // The unlocked lookup is used because mu_ is already held; GetChain would try to take it
    // again.
    auto found = getChain(parent_chain_id);
    if (!found) return Fail(found.error());
    if (!*found) return Failf("chain {} not found", Quote(parent_chain_id));
    parent = std::string(parent_chain_id);
  }
  ChainRecord c;
  c.ID = NewUUID();
  c.ParentChainID = std::move(parent);
  c.Status = kChainActive;
  c.Purpose = std::string(purpose);
  c.RoutingKey = std::string(routing_key);
  c.CreatedAt = c.UpdatedAt = FormatRFC3339(Now());
  // is_main is a literal 0, so this method can't add a second main chain.
  Stmt ins(db_->handle(),
           "INSERT INTO chains (id, parent_chain_id, is_main, status, purpose, routing_key,"
           " created_at, updated_at) VALUES (?, ?, 0, ?, ?, ?, ?, ?)");
  ins.Args(c.ID, c.ParentChainID, c.Status, c.Purpose, c.RoutingKey, c.CreatedAt, c.UpdatedAt);
  if (auto st = ins.Run(); !st) return Fail(st.error());
  return c;
}

Result<std::optional<ChainRecord>> Store::GetChain(std::string_view id) {
  MutexLock g(mu_);
  return getChain(id);
}

Result<std::vector<ChainRecord>> Store::ListChains() {
  MutexLock g(mu_);
  Stmt st(db_->handle(), kChains.Select() + " ORDER BY rowid");
  return st.All(kChains.Reader());
}

Result<bool> Store::SetChainStatus(std::string_view id, std::string_view status) {
  MutexLock g(mu_);
  Stmt st(db_->handle(), "UPDATE chains SET status = ?, updated_at = ? WHERE id = ?");
  st.Args(status, FormatRFC3339(Now()), id);
  if (auto r = st.Run(); !r) return Fail(r.error());
  bool changed = db_->Changes() > 0;
  if (changed && status != kChainActive) {
    auto it = stops_.find(id);
    if (it == stops_.end()) it = stops_.emplace(std::string(id), 0).first;
    ++it->second;
  }
  return changed;
}

uint64_t Store::Stops(std::string_view id) {
  MutexLock g(mu_);
  auto it = stops_.find(id);
  return it == stops_.end() ? 0 : it->second;
}

// Sequence and CreatedAt in the draft are overwritten, and ID is kept if set. The lookup,
// numbering, insert and chain update share one transaction, and each early return leaves it
// uncommitted.
Result<ChainNode> Store::AppendNode(ChainNode draft, bool require_active) {
  MutexLock g(mu_);
  Transaction tx(db_.get());
  if (!tx.Begun()) return Fail(tx.Begun().error());
  auto chain = getChain(draft.ChainID);
  if (!chain) return Fail(chain.error());
  if (!*chain) return Failf("chain {} not found", Quote(draft.ChainID));
  if (require_active && (*chain)->Status != kChainActive) {
    return Failf("chain {} is closed", Quote(draft.ChainID));
  }
  // An empty chain has a NULL maximum, which COALESCE turns into 0, so its first node gets 1;
  // after a highest sequence of 7 comes 8. The aggregate yields a row even without nodes, so only
  // the error needs a check.
  Stmt next(db_->handle(), "SELECT COALESCE(MAX(sequence), 0) + 1 FROM nodes WHERE chain_id = ?");
  next.Args(draft.ChainID);
  auto row = next.Step();
  if (!row) return Fail(row.error());
  draft.Sequence = next.Int(0);
  if (draft.ID.empty()) draft.ID = NewUUID();
  draft.CreatedAt = FormatRFC3339(Now());
  Stmt ins(db_->handle(),
           "INSERT INTO nodes (id, chain_id, sequence, node_type, role, content, metadata,"
           " importance_score, is_compressed, compressed_by, parent_node_id, created_at)"
           " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  ins.Args(draft.ID, draft.ChainID, draft.Sequence, draft.NodeType, draft.Role,
           EncodeJSON(draft.Content), EncodeJSON(draft.Metadata), draft.ImportanceScore,
           draft.IsCompressed, draft.CompressedBy, draft.ParentNodeID, draft.CreatedAt);
  if (auto st = ins.Run(); !st) return Fail(st.error());
  Stmt touch(db_->handle(), "UPDATE chains SET updated_at = ? WHERE id = ?");
  touch.Args(draft.CreatedAt, draft.ChainID);
  if (auto st = touch.Run(); !st) return Fail(st.error());
  if (auto st = tx.Commit(); !st) return Fail(st.error());
  return draft;
}

// from_seq is exclusive: 0 starts at node 1, and a caller who has read up to 50 passes 50 to go on
// from 51.
Result<std::vector<ChainNode>> Store::ListNodes(std::string_view chain_id, int64_t from_seq,
                                                int64_t limit, bool include_compressed) {
  MutexLock g(mu_);
  Stmt st(db_->handle(), kNodes.Select() +
                             " WHERE chain_id = ? AND sequence > ? AND (? OR is_compressed = 0)"
                             " ORDER BY sequence LIMIT ?");
  st.Args(chain_id, from_seq, include_compressed, PageLimit(limit));
  return st.All(kNodes.Reader());
}

Result<std::vector<ChainNode>> Store::LatestNodes(std::string_view chain_id, int64_t limit,
                                                  bool include_compressed) {
  MutexLock g(mu_);
  // The inner query takes the newest nodes and the outer one restores ascending order: from 1 to
  // 10 with three rows allowed, it picks 10, 9, 8 and returns 8, 9, 10. Filtering inside keeps
  // compressed nodes from using up the limit.
  Stmt st(db_->handle(), "SELECT * FROM (" + kNodes.Select() +
                             " WHERE chain_id = ? AND (? OR is_compressed = 0)"
                             " ORDER BY sequence DESC LIMIT ?) ORDER BY sequence");
  st.Args(chain_id, include_compressed, PageLimit(limit));
  return st.All(kNodes.Reader());
}

}  // namespace dovrin::devhost
