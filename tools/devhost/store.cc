// Opening the store, its schema, and plugin storage.
#include "devhost/store.h"

#include <algorithm>

#include "devhost/columns.h"
#include "support/time.h"

namespace dovrin::devhost {

namespace {

// One statement per entry: SQLite prepares a single statement at a time.
const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS storage (namespace TEXT NOT NULL, key TEXT NOT NULL,"
    " value TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,"
    " PRIMARY KEY (namespace, key))",
    "CREATE TABLE IF NOT EXISTS chains (id TEXT PRIMARY KEY, parent_chain_id TEXT,"
    " is_main INTEGER NOT NULL, status TEXT NOT NULL, purpose TEXT, routing_key TEXT NOT NULL,"
    " created_at TEXT NOT NULL, updated_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS nodes (id TEXT PRIMARY KEY, chain_id TEXT NOT NULL,"
    " sequence INTEGER NOT NULL, node_type TEXT NOT NULL, role TEXT NOT NULL,"
    " content TEXT NOT NULL, metadata TEXT NOT NULL, importance_score REAL NOT NULL,"
    " is_compressed INTEGER NOT NULL, compressed_by TEXT, parent_node_id TEXT,"
    " created_at TEXT NOT NULL, UNIQUE (chain_id, sequence))",
    "CREATE TABLE IF NOT EXISTS channels (id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " name TEXT NOT NULL, provider TEXT NOT NULL, protocol TEXT NOT NULL,"
    " api_base TEXT NOT NULL, api_key TEXT NOT NULL, enabled INTEGER NOT NULL,"
    " auto_health_enabled INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS models (id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " channel_id INTEGER NOT NULL, upstream_model_id TEXT NOT NULL, model_key TEXT NOT NULL,"
    " display_name TEXT NOT NULL, supports_tools INTEGER NOT NULL,"
    " supports_vision INTEGER NOT NULL, supports_streaming INTEGER NOT NULL,"
    " enabled INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS routes (id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " purpose TEXT NOT NULL UNIQUE, use_streaming INTEGER NOT NULL,"
    " max_attempts INTEGER NOT NULL, total_budget_seconds REAL NOT NULL,"
    " all_cooling_policy TEXT NOT NULL, enabled INTEGER NOT NULL, candidates TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS config (module TEXT NOT NULL, key TEXT NOT NULL,"
    " value TEXT NOT NULL, PRIMARY KEY (module, key))",
    "CREATE TABLE IF NOT EXISTS plugins (id TEXT PRIMARY KEY, name TEXT NOT NULL,"
    " type TEXT NOT NULL, mode TEXT NOT NULL, transport TEXT NOT NULL, trust TEXT NOT NULL,"
    " runtime_io INTEGER NOT NULL, status TEXT NOT NULL, is_enabled INTEGER NOT NULL,"
    " error_msg TEXT, version TEXT NOT NULL, description TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS skills (name TEXT PRIMARY KEY, description TEXT NOT NULL,"
    " when_to_use TEXT NOT NULL, trigger_keywords TEXT NOT NULL, version TEXT NOT NULL,"
    " path TEXT NOT NULL, hash TEXT NOT NULL, loaded_at TEXT NOT NULL, source TEXT NOT NULL,"
    " status TEXT NOT NULL, disable_model_invocation INTEGER NOT NULL,"
    " user_invocable INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS skill_activations (name TEXT NOT NULL,"
    " routing_key TEXT NOT NULL, PRIMARY KEY (name, routing_key))",
    "CREATE TABLE IF NOT EXISTS applications (id TEXT PRIMARY KEY, name TEXT NOT NULL,"
    " version TEXT NOT NULL, description TEXT NOT NULL, keywords TEXT NOT NULL,"
    " use_cases TEXT NOT NULL, runtime TEXT NOT NULL, source TEXT NOT NULL,"
    " is_enabled INTEGER NOT NULL, config TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS app_instances (instance_id TEXT PRIMARY KEY,"
    " application_id TEXT NOT NULL, instance INTEGER NOT NULL, chain_id TEXT NOT NULL,"
    " status TEXT NOT NULL, tools TEXT NOT NULL, started_at TEXT NOT NULL,"
    " last_used_at TEXT NOT NULL)",
};

// One list serves the SELECT text, the RETURNING text and the reading of rows, so PutEntry and the
// lookups fill an entry from the same columns.
const Columns<PluginStorageEntry> kEntries{
    "storage",
    Col("namespace", &PluginStorageEntry::Namespace),
    Col("key", &PluginStorageEntry::Key),
    Col("value", &PluginStorageEntry::Value),
    Col("created_at", &PluginStorageEntry::CreatedAt),
    Col("updated_at", &PluginStorageEntry::UpdatedAt),
};

}  // namespace

// For example 0 gives 100, 250 stays 250 and 5000 becomes 1000. The result is at least 1, which
// ListEntries relies on.
int64_t PageLimit(int64_t requested) {
  if (requested < 1) return kDefaultPageLimit;
  return std::min(requested, kMaxPageLimit);
}

std::string EncodeJSON(const json::Value& v) { return json::Encode(v); }

// The connection settings come before migrate because SQLite does not change the journal mode
// inside a transaction. Their outcome is ignored, so a file that cannot use WAL still opens. The
// lock is held only for that block, as migrate takes mu_ itself.
Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  auto db = Database::Open(path);
  if (!db) return Fail(db.error());
  std::unique_ptr<Store> store(new Store(std::move(*db)));
  if (path != ":memory:") {
    // Many small writes from the bus and the agent; WAL keeps them cheap.
    MutexLock g(store->mu_);
    (void)store->db_->Exec("PRAGMA journal_mode = WAL");
    (void)store->db_->Exec("PRAGMA synchronous = NORMAL");
  }
  if (auto st = store->migrate(); !st) return Fail(Wrapf(st.error(), "open state {}", path));
  return store;
}

// Creates the tables, seeds them and records the seeding in one transaction, so a failure at any
// step leaves none of it behind. IF NOT EXISTS makes a repeated run harmless, but it also means
// that a changed column list in kSchema does not reach a table that already exists.
Status Store::migrate() {
  MutexLock g(mu_);
  // The write lock is taken at BEGIN. If two processes open the same fresh file, the second waits
  // here, then finds the "seeded" row and does not seed again.
  Transaction tx(db_.get());
  if (!tx.Begun()) return tx.Begun();
  for (const char* sql : kSchema) {
    if (auto st = db_->Exec(sql); !st) return st;
  }
  Stmt q(db_->handle(), "SELECT value FROM meta WHERE key = ?");
  q.Args("seeded");
  auto row = q.Step();
  if (!row) return Fail(row.error());
  // The mark decides, not whether the tables are empty: sample rows deleted later do not come back
  // at the next start. seed runs inside this transaction and must not begin its own, since SQLite
  // does not nest BEGIN.
  if (!*row) {
    if (auto st = seed(); !st) return st;
    Stmt mark(db_->handle(), "INSERT INTO meta (key, value) VALUES (?, ?)");
    mark.Args("seeded", FormatRFC3339(Now()));
    if (auto st = mark.Run(); !st) return st;
  }
  return tx.Commit();
}

Result<std::optional<PluginStorageEntry>> Store::GetEntry(std::string_view ns,
                                                          std::string_view key) {
  MutexLock g(mu_);
  Stmt st(db_->handle(), kEntries.Select() + " WHERE namespace = ? AND key = ?");
  st.Args(ns, key);
  return st.First(kEntries.Reader());
}

// Insert and overwrite are one statement, with (namespace, key) as the conflict target. On
// conflict only value and updated_at are assigned, and RETURNING then yields the stored row, so
// the caller sees the original created_at without a second query.
Result<PluginStorageEntry> Store::PutEntry(std::string_view ns, std::string_view key,
                                           const json::Value& value) {
  MutexLock g(mu_);
  // One reading of the clock serves both columns, so a newly created entry has equal created_at
  // and updated_at.
  const std::string now = FormatRFC3339(Now());
  Stmt st(db_->handle(),
          "INSERT INTO storage (namespace, key, value, created_at, updated_at)"
          " VALUES (?, ?, ?, ?, ?) ON CONFLICT (namespace, key)"
          " DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at"
          " RETURNING " +
              kEntries.List());
  st.Args(ns, key, EncodeJSON(value), now, now);
  auto row = st.Step();
  if (!row) return Fail(row.error());
  if (!*row) return Failf("store entry {}/{}: no row written", ns, key);
  // The row has to be read before Run steps on, because its column values are gone after the next
  // step. Run then brings the statement to its end, so that an error raised while finishing the
  // write is reported and not lost.
  PluginStorageEntry e = kEntries.Read(st);
  if (auto rest = st.Run(); !rest) return Fail(rest.error());
  return e;
}

// Pages continue from a key, not from an offset, so entries added or removed between calls do not
// shift the later pages. With keys a, b, c and limit 2, three rows are asked for: a and b fill the
// page, c only sets more, and NextCursor is "b". The next call selects keys above "b" and returns
// c with an empty cursor.
Result<StoragePage> Store::ListEntries(std::string_view ns, std::string_view cursor,
                                       int64_t limit) {
  MutexLock g(mu_);
  // Clamped before 1 is added, so the sum is at most 1001 and cannot overflow.
  limit = PageLimit(limit);
  // One extra row tells whether another page follows.
  Stmt st(db_->handle(),
          kEntries.Select() + " WHERE namespace = ? AND key > ? ORDER BY key LIMIT ?");
  st.Args(ns, cursor, limit + 1);
  StoragePage page;
  bool more = false;
  for (;;) {
    auto row = st.Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    if (static_cast<int64_t>(page.Entries.size()) == limit) {
      more = true;
      break;
    }
    page.Entries.push_back(kEntries.Read(st));
  }
  // more is set only when the page already holds limit entries, and limit is at least 1, so back()
  // has an element.
  if (more) page.NextCursor = page.Entries.back().Key;
  return page;
}

Result<bool> Store::DeleteEntry(std::string_view ns, std::string_view key) {
  MutexLock g(mu_);
  Stmt st(db_->handle(), "DELETE FROM storage WHERE namespace = ? AND key = ?");
  st.Args(ns, key);
  if (auto r = st.Run(); !r) return Fail(r.error());
  // The count belongs to the connection's last write, so it is read while the lock still keeps
  // other calls from writing.
  return db_->Changes() > 0;
}

}  // namespace dovrin::devhost
