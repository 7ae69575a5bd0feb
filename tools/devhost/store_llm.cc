// Model channels, their models, and the routes of the model purposes.
#include "devhost/store.h"

namespace dovrin::devhost {

namespace {

// A channel's health as the devhost reports it: nothing is probed here, so an
// enabled channel counts as healthy.
constexpr const char* kChannelColumns =
    "SELECT c.id, c.name, c.provider, c.protocol, c.api_base, c.api_key <> '',"
    " (SELECT COUNT(*) FROM models m WHERE m.channel_id = c.id), c.enabled,"
    " c.auto_health_enabled FROM channels c";

channelView channelFromRow(const Stmt& st) {
  channelView c;
  c.ID = static_cast<uint64_t>(st.Int(0));
  c.Name = st.Text(1);
  c.Provider = st.Text(2);
  c.Protocol = st.Text(3);
  c.APIBase = st.Text(4);
  c.CredentialConfigured = st.Bool(5);
  c.ModelCount = st.Int(6);
  c.Enabled = st.Bool(7);
  c.AutoHealthEnabled = st.Bool(8);
  c.Runtime = channelRuntime{c.Enabled ? "healthy" : "disabled"};
  return c;
}

constexpr const char* kModelColumns =
    "SELECT m.id, m.channel_id, c.name, c.protocol, m.upstream_model_id, m.model_key,"
    " m.display_name, m.supports_tools, m.supports_vision, m.supports_streaming, m.enabled"
    " FROM models m JOIN channels c ON c.id = m.channel_id";

channelModelView modelFromRow(const Stmt& st) {
  channelModelView m;
  m.ID = static_cast<uint64_t>(st.Int(0));
  m.ChannelID = static_cast<uint64_t>(st.Int(1));
  m.ChannelName = st.Text(2);
  m.Protocol = st.Text(3);
  m.UpstreamModelID = st.Text(4);
  m.ModelKey = st.Text(5);
  m.DisplayName = st.Text(6);
  m.SupportsTools = st.Bool(7);
  m.SupportsVision = st.Bool(8);
  m.SupportsStreaming = st.Bool(9);
  m.Enabled = st.Bool(10);
  return m;
}

constexpr const char* kRouteColumns =
    "SELECT id, purpose, use_streaming, max_attempts, total_budget_seconds, all_cooling_policy,"
    " enabled, candidates FROM routes";

routeView routeFromRow(const Stmt& st) {
  routeView r;
  r.ID = static_cast<uint64_t>(st.Int(0));
  r.Purpose = st.Text(1);
  r.UseStreaming = st.Bool(2);
  r.MaxAttempts = st.Int(3);
  r.TotalBudgetSeconds = st.Real(4);
  r.AllCoolingPolicy = st.Text(5);
  r.Enabled = st.Bool(6);
  (void)json::DecodeText(st.Text(7), r.Candidates);
  return r;
}

}  // namespace

Result<std::optional<channelView>> Store::getChannel(uint64_t id) {
  Stmt st(db_->handle(), std::string(kChannelColumns) + " WHERE c.id = ?");
  st.Args(id);
  return st.First(channelFromRow);
}

Result<std::optional<channelModelView>> Store::getModel(uint64_t id) {
  Stmt st(db_->handle(), std::string(kModelColumns) + " WHERE m.id = ?");
  st.Args(id);
  return st.First(modelFromRow);
}

Result<std::vector<channelView>> Store::ListChannels() {
  std::lock_guard g(mu_);
  Stmt st(db_->handle(), std::string(kChannelColumns) + " ORDER BY c.id");
  return st.All(channelFromRow);
}

Result<std::optional<channelView>> Store::GetChannel(uint64_t id) {
  std::lock_guard g(mu_);
  return getChannel(id);
}

Result<channelView> Store::CreateChannel(const ChannelInput& in) {
  std::lock_guard g(mu_);
  Stmt st(db_->handle(),
          "INSERT INTO channels (name, provider, protocol, api_base, api_key, enabled,"
          " auto_health_enabled) VALUES (?, ?, ?, ?, ?, ?, ?)");
  st.Args(in.Name, in.Provider, in.Protocol, in.APIBase, in.APIKey, in.Enabled,
          in.AutoHealthEnabled);
  if (auto r = st.Run(); !r) return Fail(r.error());
  auto c = getChannel(static_cast<uint64_t>(db_->LastInsertID()));
  if (!c) return Fail(c.error());
  if (!*c) return Failf("channel vanished after insert");
  return **c;
}

Result<std::optional<channelView>> Store::UpdateChannel(uint64_t id, const ChannelInput& in) {
  std::lock_guard g(mu_);
  // An empty key means "keep the stored credential": clients never see it, so
  // they cannot send it back.
  Stmt st(db_->handle(),
          "UPDATE channels SET name = ?, provider = ?, protocol = ?, api_base = ?,"
          " api_key = CASE WHEN ? = '' THEN api_key ELSE ? END, enabled = ?,"
          " auto_health_enabled = ? WHERE id = ?");
  st.Args(in.Name, in.Provider, in.Protocol, in.APIBase, in.APIKey, in.APIKey, in.Enabled,
          in.AutoHealthEnabled, id);
  if (auto r = st.Run(); !r) return Fail(r.error());
  if (db_->Changes() == 0) return std::optional<channelView>();
  return getChannel(id);
}

Result<bool> Store::DeleteChannel(uint64_t id) {
  std::lock_guard g(mu_);
  Transaction tx(db_.get());
  if (!tx.Begun()) return Fail(tx.Begun().error());
  Stmt del(db_->handle(), "DELETE FROM channels WHERE id = ?");
  del.Args(id);
  if (auto r = del.Run(); !r) return Fail(r.error());
  if (db_->Changes() == 0) return false;
  Stmt models(db_->handle(), "DELETE FROM models WHERE channel_id = ?");
  models.Args(id);
  if (auto r = models.Run(); !r) return Fail(r.error());
  if (auto r = tx.Commit(); !r) return Fail(r.error());
  return true;
}

Result<std::vector<channelModelView>> Store::ListModels(std::optional<uint64_t> channel_id) {
  std::lock_guard g(mu_);
  Stmt st(db_->handle(),
          std::string(kModelColumns) + " WHERE (? IS NULL OR m.channel_id = ?) ORDER BY m.id");
  st.Args(channel_id, channel_id);
  return st.All(modelFromRow);
}

Result<std::optional<channelModelView>> Store::GetModel(uint64_t id) {
  std::lock_guard g(mu_);
  return getModel(id);
}

Result<std::optional<channelModelView>> Store::CreateModel(uint64_t channel_id,
                                                           const ModelInput& in) {
  std::lock_guard g(mu_);
  auto channel = getChannel(channel_id);
  if (!channel) return Fail(channel.error());
  if (!*channel) return std::optional<channelModelView>();
  Stmt st(db_->handle(),
          "INSERT INTO models (channel_id, upstream_model_id, model_key, display_name,"
          " supports_tools, supports_vision, supports_streaming, enabled)"
          " VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  st.Args(channel_id, in.UpstreamModelID, in.ModelKey, in.DisplayName, in.SupportsTools,
          in.SupportsVision, in.SupportsStreaming, in.Enabled);
  if (auto r = st.Run(); !r) return Fail(r.error());
  return getModel(static_cast<uint64_t>(db_->LastInsertID()));
}

Result<std::vector<routeView>> Store::ListRoutes() {
  std::lock_guard g(mu_);
  Stmt st(db_->handle(), std::string(kRouteColumns) + " ORDER BY id");
  return st.All(routeFromRow);
}

Result<routeView> Store::PutRoute(const routeView& route) {
  std::lock_guard g(mu_);
  Stmt st(db_->handle(),
          "INSERT INTO routes (purpose, use_streaming, max_attempts, total_budget_seconds,"
          " all_cooling_policy, enabled, candidates) VALUES (?, ?, ?, ?, ?, ?, ?)"
          " ON CONFLICT (purpose) DO UPDATE SET use_streaming = excluded.use_streaming,"
          " max_attempts = excluded.max_attempts,"
          " total_budget_seconds = excluded.total_budget_seconds,"
          " all_cooling_policy = excluded.all_cooling_policy, enabled = excluded.enabled,"
          " candidates = excluded.candidates"
          " RETURNING id, purpose, use_streaming, max_attempts, total_budget_seconds,"
          " all_cooling_policy, enabled, candidates");
  st.Args(route.Purpose, route.UseStreaming, route.MaxAttempts, route.TotalBudgetSeconds,
          route.AllCoolingPolicy, route.Enabled, json::Encode(route.Candidates));
  auto row = st.Step();
  if (!row) return Fail(row.error());
  if (!*row) return Failf("route {}: no row written", route.Purpose);
  routeView out = routeFromRow(st);
  if (auto rest = st.Run(); !rest) return Fail(rest.error());
  return out;
}

}  // namespace dovrin::devhost
