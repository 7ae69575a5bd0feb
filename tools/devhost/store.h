// The development host's state in SQLite: plugin storage, chains and their
// nodes, model channels and routes, configuration values, plugins, skills and
// applications. A fresh state is seeded with a main chain, two channels with a
// few models, a route for every model purpose, and sample plugins, skills and
// an application, so the bridge works out of the box.
//
//   auto store = Store::Open(":memory:");
//   auto chain = (*store)->CreateChildChain("purpose", "routing-key");
//   auto node = (*store)->AppendNode(ChainNode{.ChainID = chain->ID, ...}, true);
//
// Thread-safe: every operation takes the store's lock for its whole run.
// Values always travel as bound statement parameters.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devhost/records.h"
#include "devhost/sqlite.h"
#include "support/error.h"
#include "support/json.h"
#include "support/mutex.h"
#include "support/time.h"

namespace dovrin::devhost {

// Page sizes of storage and node listings: a limit below 1 takes the default,
// one above the maximum is capped.
inline constexpr int64_t kDefaultPageLimit = 100;
inline constexpr int64_t kMaxPageLimit = 1000;

class Store {
 public:
  // Opens the state at path (created and seeded when fresh); ":memory:" keeps
  // it in memory only. Errors: "open state %s: %s" and SQLite failures.
  static Result<std::unique_ptr<Store>> Open(const std::string& path);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // ---- plugin storage ----

  // The entry, or none when the key is not stored.
  Result<std::optional<PluginStorageEntry>> GetEntry(std::string_view ns, std::string_view key);
  // Stores the value; created_at survives overwrites, updated_at is now.
  Result<PluginStorageEntry> PutEntry(std::string_view ns, std::string_view key,
                                      const json::Value& value);
  // Entries whose key sorts after `cursor` (byte order), at most `limit`.
  // NextCursor is the last key returned while more entries follow, else "".
  Result<StoragePage> ListEntries(std::string_view ns, std::string_view cursor, int64_t limit);
  // True when an entry was removed.
  Result<bool> DeleteEntry(std::string_view ns, std::string_view key);

  // ---- chains and nodes ----

  Result<ChainRecord> MainChain();
  // A new active chain under parent_chain_id, or under the main chain when it
  // is empty. Fails with "chain %q not found" for an unknown parent.
  Result<ChainRecord> CreateChildChain(std::string_view purpose, std::string_view routing_key,
                                       std::string_view parent_chain_id = {});
  Result<std::optional<ChainRecord>> GetChain(std::string_view id);
  // Every chain, oldest first.
  Result<std::vector<ChainRecord>> ListChains();
  // False when the chain is unknown.
  Result<bool> SetChainStatus(std::string_view id, std::string_view status);
  // How often the chain was set to a status other than active while this
  // store was open: work begun before a stop sees the count change, also when
  // the chain is active again by now.
  uint64_t Stops(std::string_view id);
  // Appends draft at the chain's next sequence number (1 for the first node),
  // with a fresh id when draft.ID is empty and created_at now. Fails with
  // "chain %q not found", and with "chain %q is closed" when require_active
  // and the chain's status is not active.
  Result<ChainNode> AppendNode(ChainNode draft, bool require_active);
  // Nodes with a sequence above from_seq, oldest first, at most limit;
  // compressed nodes only when include_compressed.
  Result<std::vector<ChainNode>> ListNodes(std::string_view chain_id, int64_t from_seq,
                                           int64_t limit, bool include_compressed);
  // The newest `limit` nodes, oldest first.
  Result<std::vector<ChainNode>> LatestNodes(std::string_view chain_id, int64_t limit,
                                             bool include_compressed);

  // ---- channels, models, routes ----

  Result<std::vector<channelView>> ListChannels();
  Result<std::optional<channelView>> GetChannel(uint64_t id);
  Result<channelView> CreateChannel(const ChannelInput& in);
  // None when the channel is unknown. An empty APIKey keeps the stored one.
  Result<std::optional<channelView>> UpdateChannel(uint64_t id, const ChannelInput& in);
  // Removes the channel and its models; false when unknown.
  Result<bool> DeleteChannel(uint64_t id);
  // Every model (of one channel when given), in creation order.
  Result<std::vector<channelModelView>> ListModels(std::optional<uint64_t> channel_id);
  Result<std::optional<channelModelView>> GetModel(uint64_t id);
  // None when the channel is unknown.
  Result<std::optional<channelModelView>> CreateModel(uint64_t channel_id, const ModelInput& in);
  Result<std::vector<routeView>> ListRoutes();
  // Creates or replaces the route of route.Purpose (its id is kept on replace).
  Result<routeView> PutRoute(const routeView& route);

  // ---- configuration values ----

  Result<std::optional<json::Value>> GetConfig(std::string_view module, std::string_view key);
  Status SetConfig(std::string_view module, std::string_view key, const json::Value& value);

  // ---- plugins, skills, applications ----

  Result<std::vector<HostPlugin>> ListPlugins();
  // Sets the status (and the enabled flag when given); none when unknown.
  Result<std::optional<HostPlugin>> SetPluginState(std::string_view id, std::string_view status,
                                                   std::optional<bool> enabled);
  // is_active tells whether the skill is active for routing_key ("" = global).
  Result<std::vector<Skill>> ListSkills(std::string_view routing_key);
  // None when the skill is unknown.
  Result<std::optional<Skill>> SetSkillActive(std::string_view name, std::string_view routing_key,
                                              bool active);
  Result<std::vector<Application>> ListApplications();
  Result<std::optional<Application>> GetApplication(std::string_view id);
  // Creates or replaces the application (open instances are kept).
  Status PutApplication(const Application& app);
  // A new open instance; none when the application is unknown.
  Result<std::optional<ApplicationInstance>> OpenInstance(std::string_view app_id,
                                                          std::string_view chain_id);
  // Marks the instance closed (closing again changes nothing); none when unknown.
  Result<std::optional<ApplicationInstance>> CloseInstance(std::string_view instance_id);

 private:
  explicit Store(std::unique_ptr<Database> db) : db_(std::move(db)) {}
  Status migrate() DOVRIN_EXCLUDES(mu_);
  std::map<std::string, uint64_t, std::less<>> stops_ DOVRIN_GUARDED_BY(mu_);
  // The rest run inside a public call that holds the lock.
  Status seed() DOVRIN_REQUIRES(mu_);
  Result<std::optional<ChainRecord>> getChain(std::string_view id) DOVRIN_REQUIRES(mu_);
  Result<std::optional<channelView>> getChannel(uint64_t id) DOVRIN_REQUIRES(mu_);
  Result<std::optional<channelModelView>> getModel(uint64_t id) DOVRIN_REQUIRES(mu_);
  Result<std::optional<Skill>> getSkill(std::string_view name, std::string_view routing_key)
      DOVRIN_REQUIRES(mu_);
  Result<std::vector<ApplicationInstance>> openInstances(std::string_view app_id)
      DOVRIN_REQUIRES(mu_);
  Result<std::optional<ApplicationInstance>> getInstance(std::string_view instance_id)
      DOVRIN_REQUIRES(mu_);
  Result<std::vector<Application>> listApplications(std::optional<std::string_view> id)
      DOVRIN_REQUIRES(mu_);

  Mutex mu_;
  const std::unique_ptr<Database> db_ DOVRIN_PT_GUARDED_BY(mu_);
};

// Clamps a requested page size to 1..kMaxPageLimit; below 1 gives the default.
int64_t PageLimit(int64_t requested);

// Stored JSON text, as the store's files write it (see columns.h for reading).
std::string EncodeJSON(const json::Value& v);

}  // namespace dovrin::devhost
