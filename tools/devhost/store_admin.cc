// Configuration values, plugins, skills and applications.
#include "devhost/columns.h"
#include "devhost/store.h"
#include "support/time.h"

namespace dovrin::devhost {

namespace {

// Shared by ListPlugins and SetPluginState, so a listed plugin and an updated one are read from
// the same columns.
const Columns<HostPlugin> kPlugins{
    "plugins",
    Col("id", &HostPlugin::ID),
    Col("name", &HostPlugin::Name),
    Col("type", &HostPlugin::Type),
    Col("mode", &HostPlugin::Mode),
    Col("transport", &HostPlugin::Transport),
    Col("trust", &HostPlugin::Trust),
    Col("runtime_io", &HostPlugin::RuntimeIO),
    Col("status", &HostPlugin::Status),
    Col("is_enabled", &HostPlugin::IsEnabled),
    Col("error_msg", &HostPlugin::ErrorMsg),
    Col("version", &HostPlugin::Version),
    Col("description", &HostPlugin::Description),
};

// The last column tells whether the skill is active for the routing key bound
// as the statement's first parameter.
const Columns<Skill> kSkills{
    "skills s",
    Col("s.name", &Skill::Name),
    Col("s.description", &Skill::Description),
    Col("s.when_to_use", &Skill::WhenToUse),
    Col("s.trigger_keywords", &Skill::TriggerKeywords),
    Col("s.version", &Skill::Version),
    Col("s.path", &Skill::Path),
    Col("s.hash", &Skill::Hash),
    Col("s.loaded_at", &Skill::LoadedAt),
    Col("s.source", &Skill::Source),
    Col("s.status", &Skill::Status),
    Col("s.disable_model_invocation", &Skill::DisableModelInvocation),
    Col("s.user_invocable", &Skill::UserInvocable),
    Col("EXISTS (SELECT 1 FROM skill_activations a"
        " WHERE a.name = s.name AND a.routing_key = ?)",
        &Skill::IsActive),
};

// The status column holds open and closed instances alike; openInstances filters on it, while
// getInstance returns either kind.
const Columns<ApplicationInstance> kInstances{
    "app_instances",
    Col("application_id", &ApplicationInstance::ApplicationID),
    Col("instance", &ApplicationInstance::Instance),
    Col("instance_id", &ApplicationInstance::InstanceID),
    Col("chain_id", &ApplicationInstance::ChainID),
    Col("status", &ApplicationInstance::Status),
    Col("tools", &ApplicationInstance::Tools),
    Col("started_at", &ApplicationInstance::StartedAt),
    Col("last_used_at", &ApplicationInstance::LastUsedAt),
};

// Open instances are not a column: they are listed from kInstances.
const Columns<Application> kApplications{
    "applications",
    Col("id", &Application::ID),
    Col("name", &Application::Name),
    Col("version", &Application::Version),
    Col("description", &Application::Description),
    Col("keywords", &Application::Keywords),
    Col("use_cases", &Application::UseCases),
    Col("runtime", &Application::Runtime),
    Col("source", &Application::Source),
    Col("is_enabled", &Application::IsEnabled),
    Col("config", &Application::Config),
};

}  // namespace

// A missing row gives none, while a stored JSON null is still a value. Stored text that does not
// parse is an error, not an absent setting.
Result<std::optional<json::Value>> Store::GetConfig(std::string_view module, std::string_view key) {
  MutexLock g(mu_);
  Stmt st(db_->handle(), "SELECT value FROM config WHERE module = ? AND key = ?");
  st.Args(module, key);
  auto row = st.Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<json::Value>();
  auto v = json::Parse(st.Text(0));
  if (!v) return Fail(v.error());
  return std::optional<json::Value>(std::move(*v));
}

// The pair (module, key) is the table's primary key, so a second write replaces the value in
// place.
Status Store::SetConfig(std::string_view module, std::string_view key, const json::Value& value) {
  MutexLock g(mu_);
  Stmt st(db_->handle(),
          "INSERT INTO config (module, key, value) VALUES (?, ?, ?)"
          " ON CONFLICT (module, key) DO UPDATE SET value = excluded.value");
  st.Args(module, key, EncodeJSON(value));
  return st.Run();
}

Result<std::vector<HostPlugin>> Store::ListPlugins() {
  MutexLock g(mu_);
  Stmt st(db_->handle(), kPlugins.Select() + " ORDER BY id");
  return st.All(kPlugins.Reader());
}

// Updates and reads back in one statement; an unknown id matches no row and gives none. Every call
// also clears error_msg, whatever the new status is.
Result<std::optional<HostPlugin>> Store::SetPluginState(std::string_view id,
                                                        std::string_view status,
                                                        std::optional<bool> enabled) {
  MutexLock g(mu_);
  // Three cases are bound: true as 1, false as 0 and absent as NULL. COALESCE passes over only the
  // NULL, so false really disables the plugin, while an absent flag keeps the stored is_enabled.
  std::optional<uint64_t> flag;
  if (enabled) flag = *enabled ? 1 : 0;
  Stmt st(db_->handle(),
          "UPDATE plugins SET status = ?, is_enabled = COALESCE(?, is_enabled), error_msg = NULL"
          " WHERE id = ? RETURNING " +
              kPlugins.List());
  st.Args(status, flag, id);
  auto row = st.Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<HostPlugin>();
  // Read while the row is current; Run then finishes the statement and reports an error from doing
  // so.
  HostPlugin p = kPlugins.Read(st);
  if (auto rest = st.Run(); !rest) return Fail(rest.error());
  return std::optional<HostPlugin>(std::move(p));
}

Result<std::optional<Skill>> Store::getSkill(std::string_view name, std::string_view routing_key) {
  Stmt st(db_->handle(), kSkills.Select() + " WHERE s.name = ?");
  // The routing key goes first because its placeholder sits in the select list, ahead of the one
  // in WHERE. Swapped, the query would look for a skill named like the routing key.
  st.Args(routing_key, name);
  return st.First(kSkills.Reader());
}

// Lists inactive skills too; the routing key only decides IsActive. The match is exact, so an
// activation under one key does not show under another.
Result<std::vector<Skill>> Store::ListSkills(std::string_view routing_key) {
  MutexLock g(mu_);
  Stmt st(db_->handle(), kSkills.Select() + " ORDER BY s.name");
  st.Args(routing_key);
  return st.All(kSkills.Reader());
}

// The skill is looked up first because skill_activations has no foreign key: an unknown name would
// otherwise leave a row that belongs to no skill. Activating twice is ignored by the insert, and
// deactivating an inactive skill deletes nothing, so both can be repeated. The second lookup is
// needed for the new IsActive.
Result<std::optional<Skill>> Store::SetSkillActive(std::string_view name,
                                                   std::string_view routing_key, bool active) {
  MutexLock g(mu_);
  auto skill = getSkill(name, routing_key);
  if (!skill || !*skill) return skill;
  Stmt st(db_->handle(), active
                             ? "INSERT OR IGNORE INTO skill_activations (name, routing_key)"
                               " VALUES (?, ?)"
                             : "DELETE FROM skill_activations WHERE name = ? AND routing_key = ?");
  st.Args(name, routing_key);
  if (auto r = st.Run(); !r) return Fail(r.error());
  return getSkill(name, routing_key);
}

Result<std::vector<ApplicationInstance>> Store::openInstances(std::string_view app_id) {
  Stmt st(db_->handle(),
          kInstances.Select() + " WHERE application_id = ? AND status = ? ORDER BY instance");
  st.Args(app_id, kInstanceOpen);
  return st.All(kInstances.Reader());
}

Result<std::optional<ApplicationInstance>> Store::getInstance(std::string_view instance_id) {
  Stmt st(db_->handle(), kInstances.Select() + " WHERE instance_id = ?");
  st.Args(instance_id);
  return st.First(kInstances.Reader());
}

// Serves both the full list and the single lookup. Without an id the first half of the condition
// is true for each row; with id "notes" it is false, and only the row of that id passes. The value
// is bound twice because each placeholder is a parameter of its own.
Result<std::vector<Application>> Store::listApplications(std::optional<std::string_view> id) {
  std::optional<std::string> only;
  if (id) only = std::string(*id);
  Stmt st(db_->handle(), kApplications.Select() + " WHERE (? IS NULL OR id = ?) ORDER BY id");
  st.Args(only, only);
  auto apps = st.All(kApplications.Reader());
  if (!apps) return Fail(apps.error());
  std::vector<Application> out = std::move(*apps);
  // The open instances take one more query per application. The caller's lock covers them all, so
  // another call on this store cannot open or close an instance in between.
  for (auto& a : out) {
    auto open = openInstances(a.ID);
    if (!open) return Fail(open.error());
    a.OpenInstances = std::move(*open);
  }
  return out;
}

Result<std::vector<Application>> Store::ListApplications() {
  MutexLock g(mu_);
  return listApplications(std::nullopt);
}

Result<std::optional<Application>> Store::GetApplication(std::string_view id) {
  MutexLock g(mu_);
  auto apps = listApplications(id);
  if (!apps) return Fail(apps.error());
  // id is the primary key, so the list holds one application at most.
  if (apps->empty()) return std::optional<Application>();
  return std::optional<Application>(std::move(apps->front()));
}

// The conflict clause updates the existing row and leaves app_instances alone. a.OpenInstances is
// not written: listApplications rebuilds it from the instances table. A new field needs its column
// in the insert list, the update list and the arguments, whose order must follow the insert list.
Status Store::PutApplication(const Application& a) {
  MutexLock g(mu_);
  Stmt st(db_->handle(),
          "INSERT INTO applications (id, name, version, description, keywords, use_cases, runtime,"
          " source, is_enabled, config) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
          " ON CONFLICT (id) DO UPDATE SET name = excluded.name, version = excluded.version,"
          " description = excluded.description, keywords = excluded.keywords,"
          " use_cases = excluded.use_cases, runtime = excluded.runtime,"
          " source = excluded.source, is_enabled = excluded.is_enabled,"
          " config = excluded.config");
  st.Args(a.ID, a.Name, a.Version, a.Description, json::Encode(a.Keywords),
          json::Encode(a.UseCases), a.Runtime, a.Source, a.IsEnabled,
          EncodeJSON(json::Value(a.Config)));
  return st.Run();
}

// The existence check, the choice of number and the insert share one transaction, so another
// connection cannot take the same number in between. chain_id is stored as given, without a check
// that the chain exists.
Result<std::optional<ApplicationInstance>> Store::OpenInstance(std::string_view app_id,
                                                               std::string_view chain_id) {
  MutexLock g(mu_);
  Transaction tx(db_.get());
  if (!tx.Begun()) return Fail(tx.Begun().error());
  Stmt app(db_->handle(), "SELECT 1 FROM applications WHERE id = ?");
  app.Args(app_id);
  auto found = app.Step();
  if (!found) return Fail(found.error());
  // Returning without Commit rolls the transaction back. The statements are declared after tx, so
  // they are finalized before that happens.
  if (!*found) return std::optional<ApplicationInstance>();
  // Closed instances stay in the table and count towards the maximum, so closing one does not free
  // its number. If "notes" has instances 1 and 2, the new one is 3, with the id "notes-3" and the
  // tool "notes.run". With no rows MAX is NULL, and COALESCE makes the first number 1.
  Stmt next(db_->handle(),
            "SELECT COALESCE(MAX(instance), 0) + 1 FROM app_instances WHERE application_id = ?");
  next.Args(app_id);
  // An aggregate without GROUP BY yields exactly one row even for an empty table, so only the
  // error needs a check.
  auto row = next.Step();
  if (!row) return Fail(row.error());
  ApplicationInstance i;
  i.ApplicationID = std::string(app_id);
  i.Instance = next.Int(0);
  i.InstanceID = i.ApplicationID + "-" + std::to_string(i.Instance);
  i.ChainID = std::string(chain_id);
  i.Status = kInstanceOpen;
  i.Tools = {i.ApplicationID + ".run"};
  i.StartedAt = i.LastUsedAt = Now();
  Stmt ins(db_->handle(),
           "INSERT INTO app_instances (instance_id, application_id, instance, chain_id, status,"
           " tools, started_at, last_used_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  ins.Args(i.InstanceID, i.ApplicationID, i.Instance, i.ChainID, i.Status, json::Encode(i.Tools),
           FormatRFC3339(i.StartedAt), FormatRFC3339(i.LastUsedAt));
  if (auto r = ins.Run(); !r) return Fail(r.error());
  if (auto r = tx.Commit(); !r) return Fail(r.error());
  return std::optional<ApplicationInstance>(std::move(i));
}

// Only an open instance is updated, so closing again keeps the last_used_at of the first close.
// The update does not tell an unknown id from one already closed; the lookup afterwards does,
// giving none for the first and the unchanged record for the second.
Result<std::optional<ApplicationInstance>> Store::CloseInstance(std::string_view instance_id) {
  MutexLock g(mu_);
  Stmt st(db_->handle(),
          "UPDATE app_instances SET status = ?, last_used_at = ?"
          " WHERE instance_id = ? AND status = ?");
  st.Args(kInstanceClosed, FormatRFC3339(Now()), instance_id, kInstanceOpen);
  if (auto r = st.Run(); !r) return Fail(r.error());
  return getInstance(instance_id);
}

}  // namespace dovrin::devhost
