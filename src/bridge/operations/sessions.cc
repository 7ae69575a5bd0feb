/*
 * Keeps session records in plugin storage, one entry per session id, beside a single index entry
 * that lists the ids. Create starts a child chain whose purpose text names the directory, then
 * stores the record through Put, which also adds the id to the index. List reads the records the
 * index names, or scans the whole namespace and rebuilds the index when none is stored. Discover
 * goes the other way, turning unbound chains into sessions by parsing the directory out of their
 * purpose. Index updates load, change and save under mu_.
 */
#include "bridge/operations/sessions.h"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>

#include "bridge/operations/coding_contract.h"
#include "bridge/operations/titles.h"
#include "support/paths.h"
#include "support/text.h"
#include "support/uuid.h"

namespace dovrin::bridge {

namespace {
using protocol::Session;

constexpr int64_t kListPageSize = 200;
// Most session reads one listing keeps in flight at once.
constexpr size_t kListReadsInFlight = 16;
constexpr std::string_view kSessionPrefix = "Dovrin Code session for ";
constexpr std::string_view kCoordinatorPrefix = "Dovrin Code workspace coordinator for ";
}  // namespace

// Sorts positions rather than records: sessions whose normalised CWD equals that of dir come
// first, then the most recently updated, and ties keep their input order. An empty dir leaves only
// the time order.
std::vector<Session> sortSessions(std::vector<Session> sessions, std::string_view dir) {
  std::string ref = normalizeCWD(dir);
  std::vector<bool> in_dir(sessions.size(), false);
  if (!ref.empty()) {
    // Normalising resolves links on disk; many sessions share a directory.
    std::unordered_map<std::string_view, bool> seen;
    for (size_t i = 0; i < sessions.size(); ++i) {
      // The map's keys are views into the CWD strings, so no session may be moved or changed while
      // the map exists; the records move only after this block.
      auto [it, added] = seen.try_emplace(sessions[i].CWD, false);
      if (added) it->second = normalizeCWD(sessions[i].CWD) == ref;
      in_dir[i] = it->second;
    }
  }
  std::vector<size_t> order(sessions.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (in_dir[a] != in_dir[b]) return static_cast<bool>(in_dir[a]);
    return sessions[a].UpdatedAt > sessions[b].UpdatedAt;
  });
  std::vector<Session> out;
  out.reserve(sessions.size());
  for (size_t i : order) out.push_back(std::move(sessions[i]));
  return out;
}

// Recovers the directory from the first line of a purpose. "Dovrin Code workspace coordinator for
// /srv/app [1a2b3c4d]" passes "/srv/app" to normalizeCWD; a purpose with neither prefix gives "",
// which Discover takes as not a session chain.
std::string cwdFromPurpose(std::string_view purpose) {
  for (std::string_view prefix : {kSessionPrefix, kCoordinatorPrefix}) {
    if (purpose.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = purpose.substr(prefix.size());
    if (size_t nl = rest.find('\n'); nl != std::string_view::npos) rest = rest.substr(0, nl);
    rest = TrimSpace(rest);
    // Searching from the end removes only the id suffix: "/srv/a [old] [1a2b3c4d]" keeps "/srv/a
    // [old]".
    size_t bracket = rest.rfind(" [");
    if (bracket != std::string_view::npos && bracket > 0 && !rest.empty() && rest.back() == ']') {
      rest = rest.substr(0, bracket);
    }
    return normalizeCWD(rest);
  }
  return "";
}

std::string dovrinCodeSessionPurposeWithSnapshot(std::string_view dir, std::string_view session_id,
                                                 const projectInstructionSnapshot& snapshot) {
  std::string cwd = normalizeCWD(dir);
  std::string id = TrimSpaceCopy(session_id);
  std::string short_id(FirstRunes(id, 8));
  // cwdFromPurpose parses this line back, so its wording must stay equal to kCoordinatorPrefix,
  // with the bracketed id last and a newline before any further text.
  std::string out = "Dovrin Code workspace coordinator for " + cwd + " [" + short_id + "]";
  out += "\n\n";
  out += dovrinCodeSessionCodingContract(cwd, id);
  std::string snap = projectInstructionPurpose(snapshot);
  if (!snap.empty()) {
    out += "\n\n";
    out += snap;
  }
  return out;
}

namespace {

// A session record as read from storage; nothing when it does not exist. A
// record found without an entry is an empty session.
Result<std::optional<Session>> sessionFromStorage(Result<pluginsdk::StorageGetResult> got) {
  if (!got) return Fail(got.error());
  if (!got->Found) return std::nullopt;
  Session s;
  if (!got->Entry) return s;
  if (auto st = json::DecodeTaking(std::move(got->Entry->Value), s); !st) return Fail(st.error());
  return s;
}

}  // namespace

Result<std::optional<Session>> SessionStore::Get(const Context& ctx, std::string_view id) {
  return sessionFromStorage(sdk_->GetPluginStorage(ctx, kSessionsNamespace, TrimSpaceCopy(id)));
}

// Nothing means that no index is stored, which sends List to the full scan; an index that holds no
// ids is an empty list and does not.
Result<std::optional<std::vector<std::string>>> SessionStore::loadIndex(const Context& ctx) {
  auto got = sdk_->GetPluginStorage(ctx, kSessionIndexNamespace, kSessionIndexKey);
  if (!got) return Fail(got.error());
  if (!got->Found) return std::nullopt;
  sessionIndex idx;
  if (!got->Entry) return std::move(idx.IDs);
  if (auto st = json::Decode(got->Entry->Value, idx); !st) return Fail(st.error());
  return std::move(idx.IDs);
}

// Replaces the whole index entry, so callers hold mu_ from their loadIndex until this returns.
// Blank and repeated ids are dropped and the first occurrence keeps its place: "a", " a ", "", "b"
// is stored as "a", "b".
Status SessionStore::saveIndex(const Context& ctx, const std::vector<std::string>& ids) {
  sessionIndex idx;
  std::set<std::string> seen;
  for (const auto& raw : ids) {
    std::string id = TrimSpaceCopy(raw);
    if (id.empty() || !seen.insert(id).second) continue;
    idx.IDs.push_back(std::move(id));
  }
  auto put = sdk_->PutPluginStorage(ctx, kSessionIndexNamespace, kSessionIndexKey,
                                    json::Any::Of(idx));
  if (!put) return Fail(put.error());
  return Ok();
}

Result<std::vector<Session>> SessionStore::List(const Context& ctx, std::string_view dir) {
  auto index = loadIndex(ctx);
  if (!index) return Fail(index.error());
  std::vector<Session> found;
  if (*index) {
    // The records are read several at a time but taken in index order, so
    // the outcome is that of reading them one by one: a missing record is
    // skipped, and the first failure in index order ends the listing.
    std::vector<std::string> keys;
    keys.reserve((*index)->size());
    for (const auto& id : **index) keys.push_back(TrimSpaceCopy(id));
    // The callback can only return whether to go on, so the error that stopped the reads is
    // carried out here.
    Status read_all = Ok();
    sdk_->GetPluginStorageEach(ctx, kSessionsNamespace, keys, kListReadsInFlight,
                               [&](size_t, Result<pluginsdk::StorageGetResult> got) {
                                 auto read = sessionFromStorage(std::move(got));
                                 if (!read) {
                                   read_all = Fail(read.error());
                                   return false;
                                 }
                                 if (*read) found.push_back(std::move(**read));
                                 return true;
                               });
    if (!read_all) return Fail(read_all.error());
    return sortSessions(std::move(found), dir);
  }
  std::string cursor;
  for (;;) {
    auto page = sdk_->ListPluginStorage(ctx, kSessionsNamespace, cursor, kListPageSize);
    if (!page) return Fail(page.error());
    for (auto& e : page->Entries) {
      Session s;
      // The scan passes over entries that do not decode or have no id, whereas an undecodable
      // record reached through the index fails the listing.
      if (!json::DecodeTaking(std::move(e.Value), s) || s.ID.empty()) continue;
      found.push_back(std::move(s));
    }
    if (page->NextCursor.empty()) break;
    cursor = page->NextCursor;
  }
  if (!found.empty()) {
    // The rebuild takes the store's lock and merges with what a concurrent
    // Put may have written meanwhile, so no id it added is lost.
    MutexLock g(mu_);
    auto current = loadIndex(ctx);
    if (!current) return Fail(current.error());
    std::vector<std::string> ids;
    for (const auto& s : found) ids.push_back(s.ID);
    // Scanned ids come first and saveIndex drops the repeats: a scan of a, b merged with a stored
    // b, c gives a, b, c. The returned list still holds only the scanned sessions.
    if (*current) ids.insert(ids.end(), (*current)->begin(), (*current)->end());
    if (auto st = saveIndex(ctx, ids); !st) return Fail(st.error());
  }
  return sortSessions(std::move(found), dir);
}

// The record is written before its id is indexed, so the index does not name a session whose write
// failed. If the index step fails, the record stays stored and the error is returned; calling
// again rewrites the record and retries the index.
Status SessionStore::Put(const Context& ctx, const Session& s) {
  if (s.ID.empty()) return Failf("session id is required");
  MutexLock g(mu_);
  auto put = sdk_->PutPluginStorage(ctx, kSessionsNamespace, s.ID, json::Any::Of(s));
  if (!put) return Fail(put.error());
  auto index = loadIndex(ctx);
  if (!index) return Fail(index.error());
  auto ids = std::move(*index).value_or(std::vector<std::string>{});
  // Updating a known session ends here, leaving the index and its order untouched.
  if (std::find(ids.begin(), ids.end(), s.ID) != ids.end()) return Ok();
  ids.push_back(s.ID);
  return saveIndex(ctx, ids);
}

Result<Session> SessionStore::Create(const Context& ctx, std::string_view dir) {
  std::string cwd = normalizeCWD(dir);
  if (cwd.empty()) return Failf("working directory is required");
  Session s;
  // The id is chosen before the chain exists because both the routing key and the purpose contain
  // it; the record is stored last because it needs the chain's id.
  s.ID = NewUUID();
  s.RoutingKey = "dovrin-code:session:" + s.ID;
  auto snapshot = loadProjectInstructionSnapshot(cwd);
  std::string purpose = dovrinCodeSessionPurposeWithSnapshot(cwd, s.ID, snapshot);
  auto chain = sdk_->CreateChildChain(ctx, purpose, s.RoutingKey);
  if (!chain) return Fail(chain.error());
  Time now = Now();
  s.ChainID = chain->ChainID;
  s.CWD = cwd;
  s.Title = defaultSessionTitle(cwd, s.ID);
  s.CreatedAt = now;
  s.UpdatedAt = now;
  // The same snapshot went into the purpose, so the stored context describes the instructions the
  // chain was given.
  s.WorkspaceContext_ = snapshot.Context;
  if (auto st = Put(ctx, s); !st) return Fail(st.error());
  return s;
}

// Adds a stored session for every non-main chain that no session is bound to and whose purpose
// names a directory. The first failed Put ends the run, and sessions stored before it remain. Put
// takes mu_, so it is not held here.
Result<std::vector<Session>> SessionStore::Discover(const Context& ctx,
                                                    const std::vector<protocol::Chain>& chains,
                                                    std::vector<Session> sessions) {
  std::set<std::string> bound;
  for (const auto& s : sessions) bound.insert(s.ChainID);
  for (const auto& c : chains) {
    if (c.IsMain || bound.count(c.ID) > 0) continue;
    std::string cwd = cwdFromPurpose(c.Purpose.value_or(""));
    if (cwd.empty()) continue;
    Session s;
    s.CreatedAt = c.CreatedAt ? c.CreatedAt->UTC() : Now();
    s.UpdatedAt = c.UpdatedAt ? c.UpdatedAt->UTC() : s.CreatedAt;
    // Derived from the chain id, so recovering "child-7" again writes the same record,
    // "recovered-child-7", instead of adding another.
    s.ID = "recovered-" + c.ID;
    s.ChainID = c.ID;
    s.CWD = cwd;
    s.Title = defaultSessionTitle(cwd, s.ID);
    s.RoutingKey = "dovrin-code:recovered:" + c.ID;
    if (auto st = Put(ctx, s); !st) return Fail(st.error());
    sessions.push_back(s);
    // Keeps a chain listed twice from being recovered twice.
    bound.insert(c.ID);
  }
  return sessions;
}

}  // namespace dovrin::bridge
