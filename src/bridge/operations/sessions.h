// The session store: the bridge's records of terminal-client conversations,
// kept in the host's plugin storage so they outlive the plugin and the client.
//
// A session binds a working directory to one host chain. Records live in the
// namespace "sessions" under their id; the namespace "session-index", key
// "all", lists the known ids in the order they were first stored.
//
//   SessionStore store(sdk);
//   auto s = store.Create(ctx, "/srv/app");
//   auto all = store.List(ctx, "/srv/app");   // that directory's sessions first
//
// Nothing is cached: every operation reads plugin storage afresh. Thread-safe;
// Put (and the index rebuild of List) are serialised so no index entry is lost.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/operations/project_context.h"
#include "pluginsdk/sdk.h"
#include "protocol/chain.h"
#include "protocol/session_records.h"
#include "support/context.h"
#include "support/json.h"
#include "support/mutex.h"
#include "support/time.h"

namespace dovrin::bridge {

struct sessionIndex {
  std::vector<std::string> IDs;
  static constexpr auto JsonFields() { return std::make_tuple(json::F("ids", &sessionIndex::IDs)); }
};

inline constexpr const char* kSessionsNamespace = "sessions";
inline constexpr const char* kSessionIndexNamespace = "session-index";
inline constexpr const char* kSessionIndexKey = "all";

class SessionStore {
 public:
  explicit SessionStore(std::shared_ptr<pluginsdk::SDK> sdk) : sdk_(std::move(sdk)) {}
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // All sessions in display order for dir; never null on success. The records
  // named by the index are read with up to 16 reads in flight; a failure is
  // that of the first failing id in index order.
  Result<std::vector<protocol::Session>> List(const Context& ctx, std::string_view dir);
  // The session stored under id (trimmed); nothing when there is none.
  Result<std::optional<protocol::Session>> Get(const Context& ctx, std::string_view id);
  // Stores the whole record and adds its id to the index.
  Status Put(const Context& ctx, const protocol::Session& s);
  // A new session with a new host chain for dir.
  Result<protocol::Session> Create(const Context& ctx, std::string_view dir);
  // Records sessions for Dovrin Code chains that have none yet; returns the
  // given sessions followed by the recovered ones.
  Result<std::vector<protocol::Session>> Discover(const Context& ctx,
                                                  const std::vector<protocol::Chain>& chains,
                                                  std::vector<protocol::Session> sessions);

  // The ids the index lists; nothing when there is no index yet.
  Result<std::optional<std::vector<std::string>>> loadIndex(const Context& ctx);
  Status saveIndex(const Context& ctx, const std::vector<std::string>& ids) DOVRIN_REQUIRES(mu_);

 private:
  const std::shared_ptr<pluginsdk::SDK> sdk_;
  // Serialises writes of the index (Put and the rebuild); held across host
  // calls, so that a read-modify-write of the index is never interleaved.
  Mutex mu_;
};

// Stable: dir's sessions first (when dir is not empty), each group newest first.
std::vector<protocol::Session> sortSessions(std::vector<protocol::Session> sessions,
                                            std::string_view dir);
// The working directory a session chain's purpose names, or "".
std::string cwdFromPurpose(std::string_view purpose);
// The purpose text of a new session's chain.
std::string dovrinCodeSessionPurposeWithSnapshot(std::string_view dir, std::string_view session_id,
                                                 const projectInstructionSnapshot& snapshot);

}  // namespace dovrin::bridge
