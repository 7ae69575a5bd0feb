// Model channels, their models, and the routes of the model purposes.
#include "devhost/columns.h"
#include "devhost/store.h"

namespace dovrin::devhost {

namespace {

// Keeps channels, models and routes in SQLite and returns them as view structs. Channel and model
// queries use the table aliases c and m, so any condition added to them must do so too. An API key
// goes in through CreateChannel or UpdateChannel and comes out only as a flag saying whether one
// is set. Public methods hold mu_, while getChannel and getModel expect it to be held, which lets
// the writing methods read back their result under the same lock.
const Columns<channelView> kChannels{
    "channels c",
    Col("c.id", &channelView::ID),
    Col("c.name", &channelView::Name),
    Col("c.provider", &channelView::Provider),
    Col("c.protocol", &channelView::Protocol),
    Col("c.api_base", &channelView::APIBase),
    Col("c.api_key <> ''", &channelView::CredentialConfigured),
    Col("(SELECT COUNT(*) FROM models m WHERE m.channel_id = c.id)", &channelView::ModelCount),
    Col("c.enabled", &channelView::Enabled),
    Col("c.auto_health_enabled", &channelView::AutoHealthEnabled),
};

// A channel's health as the devhost reports it: nothing is probed here, so an
// enabled channel counts as healthy.
channelView channelFromRow(const Stmt& st) {
  // Runtime has no column in kChannels, so channel queries must pass this function, not the plain
  // reader, to First or All.
  channelView c = kChannels.Read(st);
  c.Runtime = channelRuntime{c.Enabled ? "healthy" : "disabled"};
  return c;
}

// The channel's name and protocol are joined in at read time, so a change to the channel shows in
// its models at once. As an inner join, it leaves out a model whose channel row is gone.
const Columns<channelModelView> kModels{
    "models m JOIN channels c ON c.id = m.channel_id",
    Col("m.id", &channelModelView::ID),
    Col("m.channel_id", &channelModelView::ChannelID),
    Col("c.name", &channelModelView::ChannelName),
    Col("c.protocol", &channelModelView::Protocol),
    Col("m.upstream_model_id", &channelModelView::UpstreamModelID),
    Col("m.model_key", &channelModelView::ModelKey),
    Col("m.display_name", &channelModelView::DisplayName),
    Col("m.supports_tools", &channelModelView::SupportsTools),
    Col("m.supports_vision", &channelModelView::SupportsVision),
    Col("m.supports_streaming", &channelModelView::SupportsStreaming),
    Col("m.enabled", &channelModelView::Enabled),
};

// PutRoute also uses this list in its RETURNING clause, so the names here must work without a
// table alias.
const Columns<routeView> kRoutes{
    "routes",
    Col("id", &routeView::ID),
    Col("purpose", &routeView::Purpose),
    Col("use_streaming", &routeView::UseStreaming),
    Col("max_attempts", &routeView::MaxAttempts),
    Col("total_budget_seconds", &routeView::TotalBudgetSeconds),
    Col("all_cooling_policy", &routeView::AllCoolingPolicy),
    Col("enabled", &routeView::Enabled),
    Col("candidates", &routeView::Candidates),
};

}  // namespace

// Call with mu_ held. An unknown id gives an empty optional.
Result<std::optional<channelView>> Store::getChannel(uint64_t id) {
  Stmt st(db_->handle(), kChannels.Select() + " WHERE c.id = ?");
  st.Args(id);
  return st.First(channelFromRow);
}

Result<std::optional<channelModelView>> Store::getModel(uint64_t id) {
  Stmt st(db_->handle(), kModels.Select() + " WHERE m.id = ?");
  st.Args(id);
  return st.First(kModels.Reader());
}

Result<std::vector<channelView>> Store::ListChannels() {
  MutexLock g(mu_);
  Stmt st(db_->handle(), kChannels.Select() + " ORDER BY c.id");
  return st.All(channelFromRow);
}

Result<std::optional<channelView>> Store::GetChannel(uint64_t id) {
  MutexLock g(mu_);
  return getChannel(id);
}

Result<channelView> Store::CreateChannel(const ChannelInput& in) {
  MutexLock g(mu_);
  Stmt st(db_->handle(),
          "INSERT INTO channels (name, provider, protocol, api_base, api_key, enabled,"
          " auto_health_enabled) VALUES (?, ?, ?, ?, ?, ?, ?)");
  st.Args(in.Name, in.Provider, in.Protocol, in.APIBase, in.APIKey, in.Enabled,
          in.AutoHealthEnabled);
  if (auto r = st.Run(); !r) return Fail(r.error());
  // Reading the row back fills in what the input lacks: the id, the model count, the credential
  // flag and Runtime. mu_ is still held, so no other Store method that takes it can insert in
  // between and change the last id.
  auto c = getChannel(static_cast<uint64_t>(db_->LastInsertID()));
  if (!c) return Fail(c.error());
  if (!*c) return Failf("channel vanished after insert");
  return **c;
}

Result<std::optional<channelView>> Store::UpdateChannel(uint64_t id, const ChannelInput& in) {
  MutexLock g(mu_);
  // An empty key means "keep the stored credential": clients never see it, so
  // they cannot send it back.
  Stmt st(db_->handle(),
          "UPDATE channels SET name = ?, provider = ?, protocol = ?, api_base = ?,"
          " api_key = CASE WHEN ? = '' THEN api_key ELSE ? END, enabled = ?,"
          " auto_health_enabled = ? WHERE id = ?");
  // APIKey is bound twice because the CASE has two placeholders, one to test and one to store. The
  // arguments follow the order of the question marks, which puts id last.
  st.Args(in.Name, in.Provider, in.Protocol, in.APIBase, in.APIKey, in.APIKey, in.Enabled,
          in.AutoHealthEnabled, id);
  if (auto r = st.Run(); !r) return Fail(r.error());
  // An update that changes no value still counts its matched row, so zero means the id doesn't
  // exist. This must come before any other write on the connection resets the count.
  if (db_->Changes() == 0) return std::optional<channelView>();
  return getChannel(id);
}

// Removes a channel and its models in one transaction, so a failure between the two deletes can't
// commit half of the work. Returns false if there was no such channel.
Result<bool> Store::DeleteChannel(uint64_t id) {
  MutexLock g(mu_);
  Transaction tx(db_.get());
  if (!tx.Begun()) return Fail(tx.Begun().error());
  Stmt del(db_->handle(), "DELETE FROM channels WHERE id = ?");
  del.Args(id);
  if (auto r = del.Run(); !r) return Fail(r.error());
  // Checking here, before the second delete runs, ties the count to the channel row; afterwards it
  // would be the number of models removed.
  if (db_->Changes() == 0) return false;
  Stmt models(db_->handle(), "DELETE FROM models WHERE channel_id = ?");
  models.Args(id);
  if (auto r = models.Run(); !r) return Fail(r.error());
  if (auto r = tx.Commit(); !r) return Fail(r.error());
  return true;
}

Result<std::vector<channelModelView>> Store::ListModels(std::optional<uint64_t> channel_id) {
  MutexLock g(mu_);
  // Without a channel_id the first test is true for every row and all models are listed; with 2,
  // only rows whose channel_id is 2 pass. The value is bound twice, once for each placeholder.
  Stmt st(db_->handle(), kModels.Select() + " WHERE (? IS NULL OR m.channel_id = ?) ORDER BY m.id");
  st.Args(channel_id, channel_id);
  return st.All(kModels.Reader());
}

Result<std::optional<channelModelView>> Store::GetModel(uint64_t id) {
  MutexLock g(mu_);
  return getModel(id);
}

// An unknown channel gives an empty optional, while a database failure gives an error. The check
// and the insert run under one lock.
Result<std::optional<channelModelView>> Store::CreateModel(uint64_t channel_id,
                                                           const ModelInput& in) {
  MutexLock g(mu_);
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
  MutexLock g(mu_);
  Stmt st(db_->handle(), kRoutes.Select() + " ORDER BY id");
  return st.All(kRoutes.Reader());
}

// Writes one route per purpose: a new purpose inserts a row, a known one overwrites its settings
// and keeps its id. route.ID is not used; the id in the result comes from the table. The conflict
// clause needs a unique constraint on purpose.
Result<routeView> Store::PutRoute(const routeView& route) {
  MutexLock g(mu_);
  Stmt st(db_->handle(),
          "INSERT INTO routes (purpose, use_streaming, max_attempts, total_budget_seconds,"
          " all_cooling_policy, enabled, candidates) VALUES (?, ?, ?, ?, ?, ?, ?)"
          " ON CONFLICT (purpose) DO UPDATE SET use_streaming = excluded.use_streaming,"
          " max_attempts = excluded.max_attempts,"
          " total_budget_seconds = excluded.total_budget_seconds,"
          " all_cooling_policy = excluded.all_cooling_policy, enabled = excluded.enabled,"
          " candidates = excluded.candidates RETURNING " +
              kRoutes.List());
  st.Args(route.Purpose, route.UseStreaming, route.MaxAttempts, route.TotalBudgetSeconds,
          route.AllCoolingPolicy, route.Enabled, json::Encode(route.Candidates));
  auto row = st.Step();
  if (!row) return Fail(row.error());
  if (!*row) return Failf("route {}: no row written", route.Purpose);
  // The row is copied out before the statement moves on, since its columns can't be read
  // afterwards. A statement with RETURNING is complete only once it has been stepped to its end,
  // so a failure there fails the call as well.
  routeView out = kRoutes.Read(st);
  if (auto rest = st.Run(); !rest) return Fail(rest.error());
  return out;
}

}  // namespace dovrin::devhost
