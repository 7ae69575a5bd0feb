// The development host as a whole: the order in which its parts start and stop.
//
// Start opens the state, serves the control API, starts the plugin, answers
// its handshake and loads it; Shutdown unloads it, stops the agent, closes
// the plugin's input, waits for it to exit (killing it when it lingers) and
// stops the API.
//
//   DevHost host(options);
//   if (auto st = host.Start(); !st) { print(st.error()); host.Shutdown(); return 1; }
//   ... wait for a signal or host.PluginEnded() ...
//   host.Shutdown();
//
// Start and Shutdown belong to one thread; Shutdown may run twice.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "devhost/auth.h"
#include "devhost/control_api.h"
#include "devhost/http_server.h"
#include "devhost/plugin_process.h"
#include "devhost/services.h"
#include "devhost/store.h"
#include "support/context.h"
#include "support/error.h"

namespace dovrin::devhost {

struct HostOptions {
  std::string plugin_path;    // the dovrin-code executable
  std::string state_path;     // SQLite file, or ":memory:"
  std::string socket_path;    // "" lets stored settings, the environment or the default decide
  int64_t history_limit = 0;  // 0: not given
  int port = 0;               // 0: any free port
  std::string token;          // of the control API; "" makes a random one
  std::string token_source = "file";  // where token came from
  // The agent's nodes this far apart, each turn a long one (progress message,
  // a delegated child working on); 0 keeps the quick agent.
  std::chrono::milliseconds agent_pace{0};
  std::chrono::milliseconds hello_timeout{30000};
  std::chrono::milliseconds load_timeout{60000};
  std::chrono::milliseconds unload_timeout{10000};
  std::chrono::milliseconds exit_timeout{5000};
};

// $XDG_DATA_HOME/dovrin-devhost/state.db, else ~/.local/share/dovrin-devhost/state.db.
std::string DefaultStatePath();
// The dovrin-code next to this program's own executable.
std::string DefaultPluginPath();
// Creates the missing directories above a state file (mode 0700).
Status PrepareStateDir(const std::string& state_path);

class DevHost {
 public:
  explicit DevHost(HostOptions options);
  ~DevHost();  // Shutdown()
  DevHost(const DevHost&) = delete;
  DevHost& operator=(const DevHost&) = delete;

  // Everything up to a loaded plugin; then prints
  // "dovrin-devhost: ready socket=<path> api=<url>" on standard error.
  // Errors name the step that failed ("load plugin: ...").
  Status Start();
  // Ends when the plugin's output ends; never ends before Start started it.
  Context PluginEnded() const;
  // The orderly stop; the plugin's exit status (-1 when it never ran).
  int Shutdown();

  std::string BaseURL() const;
  std::string SocketPath() const { return socket_path_; }

 private:
  const HostOptions options_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<AuthToken> token_;
  std::unique_ptr<ControlAPI> api_;
  std::unique_ptr<HttpServer> http_;
  std::unique_ptr<HostServices> services_;
  std::unique_ptr<PluginProcess> plugin_;
  std::string socket_path_;
  bool loaded_ = false;
  bool shut_down_ = false;
  std::optional<int> exit_status_;
  const std::pair<Context, CancelFunc> never_;  // stands in for PluginEnded before a start
};

}  // namespace dovrin::devhost
