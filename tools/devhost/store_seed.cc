// What a fresh state starts with, so that listing and choosing models,
// providers, plugins, skills and applications work without any setup.
#include <string>
#include <vector>

#include "devhost/store.h"
#include "protocol/purposes.h"
#include "support/time.h"
#include "support/uuid.h"

namespace dovrin::devhost {

namespace {

// Fills a fresh state with a main chain and sample rows for channels, models, routes, plugins,
// skills and an application. Store::seed inserts them in order and stops at the first error. The
// ids of the new channels are collected for the models, and both id lists then go into the routes,
// so these three steps can't be swapped. The method takes no lock and opens no transaction itself.
struct SeedChannel {
  const char* name;
  const char* protocol;
  const char* api_base;
  const char* api_key;
};

// Order matters: kSeedModels refers to these entries by position, so add new ones at the end.
const SeedChannel kSeedChannels[] = {
    {"devhost-openai", "openai", "http://127.0.0.1:11434/v1", "devhost-local-key"},
    {"devhost-anthropic", "anthropic", "http://127.0.0.1:11435", ""},
};

// Links a model to its channel by position, because the database id is known only after the
// channel has been inserted.
struct SeedModel {
  int channel;  // index into kSeedChannels
  const char* upstream_id;
  const char* display_name;
  bool tools;
  bool vision;
};

// The first model serves every purpose but the one that needs vision, which
// gets the second.
const SeedModel kSeedModels[] = {
    {0, "devhost-coder", "Devhost Coder", true, false},
    {0, "devhost-vision", "Devhost Vision", true, true},
    {1, "devhost-reasoner", "Devhost Reasoner", true, true},
};

// The keywords text goes into its column as written, without a parse, so each entry must already
// be valid JSON.
struct SeedSkill {
  const char* name;
  const char* description;
  const char* when_to_use;
  const char* keywords;  // JSON list
};

const SeedSkill kSeedSkills[] = {
    {"code-review", "Reviews a change for faults and style", "Before committing a change",
     R"(["review","diff"])"},
    {"release-notes", "Drafts release notes from recent commits", "When preparing a release",
     R"(["release","changelog"])"},
    {"test-writer", "Writes unit tests for a module", "When a module lacks tests",
     R"(["test","coverage"])"},
};

}  // namespace

Status Store::seed() {
  // Read once, so that the main chain and the skills carry the same timestamp.
  const std::string now = FormatRFC3339(Now());
  sqlite3* db = db_->handle();

  // This is the row that MainChain looks up and that chains created without a parent hang under;
  // it has no parent itself.
  Stmt main(db,
            "INSERT INTO chains (id, parent_chain_id, is_main, status, purpose, routing_key,"
            " created_at, updated_at) VALUES (?, NULL, 1, ?, ?, ?, ?, ?)");
  main.Args(NewUUID(), kChainActive, "Main conversation of the development host", "main", now, now);
  if (auto st = main.Run(); !st) return st;

  std::vector<int64_t> channel_ids;
  for (const auto& c : kSeedChannels) {
    Stmt st(db,
            "INSERT INTO channels (name, provider, protocol, api_base, api_key, enabled,"
            " auto_health_enabled) VALUES (?, ?, ?, ?, ?, 1, 1)");
    // The name is bound twice, as it also serves as the provider.
    st.Args(c.name, c.name, c.protocol, c.api_base, c.api_key);
    if (auto r = st.Run(); !r) return r;
    // Ids are added in table order, so channel_ids[i] belongs to kSeedChannels[i]; model_ids below
    // keeps the same match with kSeedModels.
    channel_ids.push_back(db_->LastInsertID());
  }
  std::vector<int64_t> model_ids;
  for (const auto& m : kSeedModels) {
    Stmt st(db,
            "INSERT INTO models (channel_id, upstream_model_id, model_key, display_name,"
            " supports_tools, supports_vision, supports_streaming, enabled)"
            " VALUES (?, ?, ?, ?, ?, ?, 1, 1)");
    // The third model has channel 1, so it gets channel_ids[1], the id of devhost-anthropic.
    // upstream_id fills both upstream_model_id and model_key.
    st.Args(channel_ids[static_cast<size_t>(m.channel)], m.upstream_id, m.upstream_id,
            m.display_name, m.tools, m.vision);
    if (auto r = st.Run(); !r) return r;
    model_ids.push_back(db_->LastInsertID());
  }
  for (const auto& p : protocol::SupportedModelPurposes()) {
    // m indexes both kSeedModels and model_ids, so reordering the models changes which one the
    // routes use.
    const size_t m = p.RequiresVision ? 1 : 0;
    routeCandidate c;
    c.Position = 0;
    c.TargetType = "channel";
    // For a vision purpose m is 1, and kSeedModels[1].channel is 0, so the candidate pairs
    // channel_ids[0] with model_ids[1].
    c.ChannelID = static_cast<uint64_t>(channel_ids[static_cast<size_t>(kSeedModels[m].channel)]);
    c.ChannelModelID = static_cast<uint64_t>(model_ids[m]);
    c.ModelKey = kSeedModels[m].upstream_id;
    Stmt st(db,
            "INSERT INTO routes (purpose, use_streaming, max_attempts, total_budget_seconds,"
            " all_cooling_policy, enabled, candidates) VALUES (?, ?, 2, 120, 'fail_fast', 1, ?)");
    // Streaming is on only for the purpose equal to kPurposeBrainThinking. The candidate list
    // holds a single entry but is still encoded as a JSON array, the form PutRoute stores.
    st.Args(p.Purpose, p.Purpose == protocol::kPurposeBrainThinking,
            json::Encode(std::vector<routeCandidate>{c}));
    if (auto r = st.Run(); !r) return r;
  }

  // The two plugin rows differ in state, one running and enabled, the other stopped and disabled.
  // Only the rows are written; no process is started here.
  Stmt bridge(db,
              "INSERT INTO plugins (id, name, type, mode, transport, trust, runtime_io, status,"
              " is_enabled, error_msg, version, description) VALUES"
              " ('dovrin-code', 'Dovrin Code', 'platform', 'process', 'stdio', 'local', 1,"
              " 'running', 1, NULL, '', 'Bridge for the Dovrin Code terminal client')");
  if (auto r = bridge.Run(); !r) return r;
  Stmt notes(db,
             "INSERT INTO plugins (id, name, type, mode, transport, trust, runtime_io, status,"
             " is_enabled, error_msg, version, description) VALUES"
             " ('devhost-notes', 'Devhost Notes', 'tool', 'process', 'stdio', 'local', 0,"
             " 'stopped', 0, NULL, '0.1.0', 'Sample tool plugin that keeps notes')");
  if (auto r = notes.Run(); !r) return r;

  for (const auto& s : kSeedSkills) {
    Stmt st(db,
            "INSERT INTO skills (name, description, when_to_use, trigger_keywords, version, path,"
            " hash, loaded_at, source, status, disable_model_invocation, user_invocable)"
            " VALUES (?, ?, ?, ?, '1.0.0', ?, '', ?, 'devhost', 'loaded', 0, 1)");
    // The path is put together from the name, as in builtin/skills/code-review; no file is opened
    // here.
    st.Args(s.name, s.description, s.when_to_use, s.keywords,
            std::string("builtin/skills/") + s.name, now);
    if (auto r = st.Run(); !r) return r;
  }

  Stmt app(db,
           "INSERT INTO applications (id, name, version, description, keywords, use_cases,"
           " runtime, source, is_enabled, config) VALUES ('scratchpad', 'Scratchpad', '1.0.0',"
           " 'A shared scratch buffer for notes', '[\"notes\"]', '[\"jot down findings\"]',"
           " 'process', 'builtin', 1, '{}')");
  // The last insert's status becomes the result of the whole seed, since earlier failures have
  // already returned.
  return app.Run();
}

}  // namespace dovrin::devhost
