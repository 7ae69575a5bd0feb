// Configuration values, plugins, skills and applications.
#include "devhost/store.h"
#include "support/time.h"

namespace dovrin::devhost {

namespace {

HostPlugin pluginFromRow(const Stmt& st) {
  HostPlugin p;
  p.ID = st.Text(0);
  p.Name = st.Text(1);
  p.Type = st.Text(2);
  p.Mode = st.Text(3);
  p.Transport = st.Text(4);
  p.Trust = st.Text(5);
  p.RuntimeIO = st.Bool(6);
  p.Status = st.Text(7);
  p.IsEnabled = st.Bool(8);
  p.ErrorMsg = st.OptText(9);
  p.Version = st.Text(10);
  p.Description = st.Text(11);
  return p;
}

constexpr const char* kPluginColumns =
    "SELECT id, name, type, mode, transport, trust, runtime_io, status, is_enabled, error_msg,"
    " version, description FROM plugins";

// The last column tells whether the skill is active for the bound routing key.
constexpr const char* kSkillColumns =
    "SELECT s.name, s.description, s.when_to_use, s.trigger_keywords, s.version, s.path, s.hash,"
    " s.loaded_at, s.source, s.status, s.disable_model_invocation, s.user_invocable,"
    " EXISTS (SELECT 1 FROM skill_activations a WHERE a.name = s.name AND a.routing_key = ?)"
    " FROM skills s";

Skill skillFromRow(const Stmt& st) {
  Skill s;
  s.Name = st.Text(0);
  s.Description = st.Text(1);
  s.WhenToUse = st.Text(2);
  s.TriggerKeywords = ParseStrings(st.Text(3));
  s.Version = st.Text(4);
  s.Path = st.Text(5);
  s.Hash = st.Text(6);
  s.LoadedAt = StoredTime(st.Text(7));
  s.Source = st.Text(8);
  s.Status = st.Text(9);
  s.DisableModelInvocation = st.Bool(10);
  s.UserInvocable = st.Bool(11);
  s.IsActive = st.Bool(12);
  return s;
}

constexpr const char* kInstanceColumns =
    "SELECT application_id, instance, instance_id, chain_id, status, tools, started_at,"
    " last_used_at FROM app_instances";

ApplicationInstance instanceFromRow(const Stmt& st) {
  ApplicationInstance i;
  i.ApplicationID = st.Text(0);
  i.Instance = st.Int(1);
  i.InstanceID = st.Text(2);
  i.ChainID = st.Text(3);
  i.Status = st.Text(4);
  i.Tools = ParseStrings(st.Text(5));
  i.StartedAt = StoredTime(st.Text(6));
  i.LastUsedAt = StoredTime(st.Text(7));
  return i;
}

}  // namespace

Result<std::optional<json::Value>> Store::GetConfig(std::string_view module, std::string_view key) {
  std::lock_guard g(mu_);
  Stmt st(db_->handle(), "SELECT value FROM config WHERE module = ? AND key = ?");
  st.Args(module, key);
  auto row = st.Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<json::Value>();
  auto v = json::Parse(st.Text(0));
  if (!v) return Fail(v.error());
  return std::optional<json::Value>(std::move(*v));
}

Status Store::SetConfig(std::string_view module, std::string_view key, const json::Value& value) {
  std::lock_guard g(mu_);
  Stmt st(db_->handle(),
          "INSERT INTO config (module, key, value) VALUES (?, ?, ?)"
          " ON CONFLICT (module, key) DO UPDATE SET value = excluded.value");
  st.Args(module, key, EncodeJSON(value));
  return st.Run();
}

Result<std::vector<HostPlugin>> Store::ListPlugins() {
  std::lock_guard g(mu_);
  Stmt st(db_->handle(), std::string(kPluginColumns) + " ORDER BY id");
  return st.All(pluginFromRow);
}

Result<std::optional<HostPlugin>> Store::SetPluginState(std::string_view id,
                                                        std::string_view status,
                                                        std::optional<bool> enabled) {
  std::lock_guard g(mu_);
  std::optional<uint64_t> flag;
  if (enabled) flag = *enabled ? 1 : 0;
  Stmt st(db_->handle(),
          "UPDATE plugins SET status = ?, is_enabled = COALESCE(?, is_enabled), error_msg = NULL"
          " WHERE id = ? RETURNING id, name, type, mode, transport, trust, runtime_io, status,"
          " is_enabled, error_msg, version, description");
  st.Args(status, flag, id);
  auto row = st.Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<HostPlugin>();
  HostPlugin p = pluginFromRow(st);
  if (auto rest = st.Run(); !rest) return Fail(rest.error());
  return std::optional<HostPlugin>(std::move(p));
}

Result<std::optional<Skill>> Store::getSkill(std::string_view name, std::string_view routing_key) {
  Stmt st(db_->handle(), std::string(kSkillColumns) + " WHERE s.name = ?");
  st.Args(routing_key, name);
  return st.First(skillFromRow);
}

Result<std::vector<Skill>> Store::ListSkills(std::string_view routing_key) {
  std::lock_guard g(mu_);
  Stmt st(db_->handle(), std::string(kSkillColumns) + " ORDER BY s.name");
  st.Args(routing_key);
  return st.All(skillFromRow);
}

Result<std::optional<Skill>> Store::SetSkillActive(std::string_view name,
                                                   std::string_view routing_key, bool active) {
  std::lock_guard g(mu_);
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
  Stmt st(db_->handle(), std::string(kInstanceColumns) +
                             " WHERE application_id = ? AND status = ? ORDER BY instance");
  st.Args(app_id, kInstanceOpen);
  return st.All(instanceFromRow);
}

Result<std::optional<ApplicationInstance>> Store::getInstance(std::string_view instance_id) {
  Stmt st(db_->handle(), std::string(kInstanceColumns) + " WHERE instance_id = ?");
  st.Args(instance_id);
  return st.First(instanceFromRow);
}

Result<std::vector<Application>> Store::listApplications(std::optional<std::string_view> id) {
  std::optional<std::string> only;
  if (id) only = std::string(*id);
  Stmt st(db_->handle(),
          "SELECT id, name, version, description, keywords, use_cases, runtime, source,"
          " is_enabled, config FROM applications WHERE (? IS NULL OR id = ?) ORDER BY id");
  st.Args(only, only);
  std::vector<Application> out;
  for (;;) {
    auto row = st.Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    Application a;
    a.ID = st.Text(0);
    a.Name = st.Text(1);
    a.Version = st.Text(2);
    a.Description = st.Text(3);
    a.Keywords = ParseStrings(st.Text(4));
    a.UseCases = ParseStrings(st.Text(5));
    a.Runtime = st.Text(6);
    a.Source = st.Text(7);
    a.IsEnabled = st.Bool(8);
    a.Config = ParseObject(st.Text(9));
    out.push_back(std::move(a));
  }
  for (auto& a : out) {
    auto open = openInstances(a.ID);
    if (!open) return Fail(open.error());
    a.OpenInstances = std::move(*open);
  }
  return out;
}

Result<std::vector<Application>> Store::ListApplications() {
  std::lock_guard g(mu_);
  return listApplications(std::nullopt);
}

Result<std::optional<Application>> Store::GetApplication(std::string_view id) {
  std::lock_guard g(mu_);
  auto apps = listApplications(id);
  if (!apps) return Fail(apps.error());
  if (apps->empty()) return std::optional<Application>();
  return std::optional<Application>(std::move(apps->front()));
}

Status Store::PutApplication(const Application& a) {
  std::lock_guard g(mu_);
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

Result<std::optional<ApplicationInstance>> Store::OpenInstance(std::string_view app_id,
                                                               std::string_view chain_id) {
  std::lock_guard g(mu_);
  Transaction tx(db_.get());
  if (!tx.Begun()) return Fail(tx.Begun().error());
  Stmt app(db_->handle(), "SELECT 1 FROM applications WHERE id = ?");
  app.Args(app_id);
  auto found = app.Step();
  if (!found) return Fail(found.error());
  if (!*found) return std::optional<ApplicationInstance>();
  Stmt next(db_->handle(),
            "SELECT COALESCE(MAX(instance), 0) + 1 FROM app_instances WHERE application_id = ?");
  next.Args(app_id);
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

Result<std::optional<ApplicationInstance>> Store::CloseInstance(std::string_view instance_id) {
  std::lock_guard g(mu_);
  Stmt st(db_->handle(),
          "UPDATE app_instances SET status = ?, last_used_at = ?"
          " WHERE instance_id = ? AND status = ?");
  st.Args(kInstanceClosed, FormatRFC3339(Now()), instance_id, kInstanceOpen);
  if (auto r = st.Run(); !r) return Fail(r.error());
  return getInstance(instance_id);
}

}  // namespace dovrin::devhost
