/*
 * Brings the development host up around one plugin process and takes it down again. Start builds
 * each stage on the ones before it: store, token, control API, agent services, plugin, handshake,
 * then "lifecycle.load". A failure returns at once and leaves what was built for Shutdown, which
 * tests each part before using it. The HTTP server stops last, so the control API keeps answering
 * while the plugin unloads and exits.
 */
#include "devhost/host.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "devhost/plugin_config.h"
#include "support/paths.h"

namespace dovrin::devhost {

namespace fs = std::filesystem;

std::string DefaultStatePath() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An empty XDG_DATA_HOME counts as unset; otherwise the path would become relative to the
  // working directory.
  fs::path base =
      (xdg != nullptr && *xdg != '\0') ? fs::path(xdg) : fs::path(HomeDir()) / ".local" / "share";
  return (base / "dovrin-devhost" / "state.db").string();
}

std::string DefaultPluginPath() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // The plugin is looked for beside the running executable: /opt/bin/devhost gives
  // /opt/bin/dovrin-code. If the link cannot be read, only the bare name is left.
  if (ec) return "dovrin-code";
  return (self.parent_path() / "dovrin-code").string();
}

Status PrepareStateDir(const std::string& state_path) {
  if (state_path == ":memory:") return Ok();
  fs::path dir = fs::path(state_path).parent_path();
  // A bare file name such as "state.db" has no parent part and needs no directory made.
  if (dir.empty()) return Ok();
  // Create one level at a time so every new directory gets mode 0700.
  fs::path sofar;
  for (const auto& part : dir) {
    sofar /= part;
    // For /a/b the calls are "/", "/a" and "/a/b". EEXIST passes over levels already there, whose
    // mode stays as it was.
    if (::mkdir(sofar.c_str(), 0700) != 0 && errno != EEXIST) {
      const int err = errno;
      return Fail(ErrnoError("create state directory " + sofar.string(), err));
    }
  }
  return Ok();
}

DevHost::DevHost(HostOptions options)
    : options_(std::move(options)), never_(WithCancel(Context::Background())) {}

DevHost::~DevHost() { Shutdown(); }

std::string DevHost::BaseURL() const {
  return http_ ? "http://127.0.0.1:" + std::to_string(http_->Port()) : "";
}

// Before there is a plugin the caller gets never_, so it can wait on a context in either case.
Context DevHost::PluginEnded() const { return plugin_ ? plugin_->Ended() : never_.first; }

Status DevHost::Start() {
  if (auto st = PrepareStateDir(options_.state_path); !st) return st;
  auto store = Store::Open(options_.state_path);
  if (!store) return Fail(store.error());
  store_ = std::move(*store);

  // Loopback is open to every local user: the control API is never left open.
  token_ = options_.token.empty()
               ? std::make_unique<AuthToken>(NewToken(), "generated")
               : std::make_unique<AuthToken>(options_.token, options_.token_source);
  api_ = std::make_unique<ControlAPI>(store_.get(), token_.get());
  http_ = std::make_unique<HttpServer>([this](const ApiRequest& r) { return api_->Handle(r); });
  if (auto st = http_->Listen(options_.port); !st) return st;
  WriteStderrLine("dovrin-devhost: control api=" + BaseURL());

  // The plugin answers and events go out through the plugin's bus; the
  // services exist first because the plugin calls them from its first frame.
  services_ = std::make_unique<HostServices>(
      store_.get(), [this](const pluginbus::Envelope& e) { (void)plugin_->Send(e); },
      options_.agent_pace.count() > 0 ? options_.agent_pace : std::chrono::milliseconds(5),
      options_.agent_pace.count() > 0 ? Turn::kLong : Turn::kShort);
  // The sender given to services_ above looks up plugin_ at each call, so nothing may be sent
  // before this assignment.
  plugin_ = std::make_unique<PluginProcess>(
      [this](const pluginbus::Envelope& req) { services_->Serve(req); });
  if (auto st = plugin_->Start(options_.plugin_path); !st) return st;

  {
    // Deriving from Ended() makes the wait finish on the plugin's exit as well as on the timeout;
    // ended then picks the matching message.
    auto [ctx, cancel] = WithTimeout(plugin_->Ended(), options_.hello_timeout);
    bool ok = services_->WaitHello(ctx);
    bool ended = plugin_->Ended().Done();
    cancel();
    if (!ok) {
      return Fail(
          Error(ended ? "plugin exited before its handshake" : "plugin sent no handshake in time"));
    }
  }

  auto config = BuildLoadConfig(
      LoadSettings{options_.socket_path, options_.history_limit, BaseURL(), token_->Token()},
      store_.get());
  if (!config) return Fail(config.error());
  // Read back from the built configuration, so the ready line names the socket the plugin is told
  // to use.
  socket_path_ = std::string(json::StringAt(*config, kSocketPathKey));
  // Set before the call, so that settings requested during loading already show this
  // configuration.
  api_->SetLoadedConfig(*config);
  auto answer = plugin_->Call(Context::Background(), "lifecycle.load",
                              json::Object{{"config", *config}}, options_.load_timeout);
  if (!answer) return Fail(Wrap(answer.error(), "load plugin"));
  // Shutdown sends "lifecycle.unload" only after this point; a plugin that failed to load just has
  // its stdin closed and is waited for.
  loaded_ = true;
  WriteStderrLine("dovrin-devhost: ready socket=" + socket_path_ + " api=" + BaseURL());
  return Ok();
}

int DevHost::Shutdown() {
  // Later calls, the destructor's included, repeat the first call's result; -1 means no exit
  // status was recorded.
  if (shut_down_) return exit_status_.value_or(-1);
  shut_down_ = true;
  if (plugin_ && loaded_ && !plugin_->Ended().Done()) {
    auto answer = plugin_->Call(Context::Background(), "lifecycle.unload", json::Object{},
                                options_.unload_timeout);
    if (!answer) WriteStderrLine("dovrin-devhost: unload plugin: " + answer.error().message());
  }
  // The agent's events go out through plugin_, so it stops before the plugin's stdin is closed.
  if (services_) services_->StopAgent();
  if (plugin_) {
    plugin_->CloseStdin();
    exit_status_ = plugin_->Wait(options_.exit_timeout);
  }
  if (http_) http_->Stop();
  return exit_status_.value_or(-1);
}

}  // namespace dovrin::devhost
