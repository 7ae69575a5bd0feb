// dovrin-devhost: a development host that runs the dovrin-code plugin exactly
// as the Dovrin host would, so the bridge can be used and tested here.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <chrono>
#include <string>

#include "devhost/auth.h"
#include "devhost/host.h"
#include "protocol/version.h"

namespace {

const char* kDescription =
    "Development host for the dovrin-code plugin.\n"
    "\n"
    "Starts the plugin as its child, speaks the plugin bus with it, serves the host\n"
    "control API on 127.0.0.1, keeps plugin storage, chains and nodes in SQLite, and\n"
    "plays a small deterministic agent: every message routed to a chain is answered\n"
    "by a thinking note, a list_attachments tool call and a reply quoting it.\n"
    "With --agent-pace MS (or $DOVRIN_AGENT_PACE) the nodes come MS apart and each\n"
    "turn is a long one: a thinking note, a progress message, the tool call(s), the\n"
    "reply; a child chain it delegates to works three steps more, then completes.\n"
    "\n"
    "Prints \"dovrin-devhost: ready socket=<path> api=<url>\" on standard error once\n"
    "the plugin is loaded. SIGTERM or SIGINT (also the plugin's daemon.shutdown)\n"
    "unloads the plugin and ends.";

const char* kExitStatus =
    "Exit status:\n"
    "  0  stopped by SIGTERM or SIGINT (or the plugin's daemon.shutdown); --help, --version\n"
    "  1  the plugin could not be started or loaded, or it exited on its own\n"
    "  2  usage error: an unknown option or a bad value, or a token file that cannot be used\n";

// Exit statuses.
constexpr int kExitStopped = 0;
// Also covers a plugin that exits on its own after a successful load, even with status 0.
constexpr int kExitPluginFailed = 1;
constexpr int kExitUsage = 2;

}  // namespace

int main(int argc, char** argv) {
  using dovrin::devhost::DevHost;
  using dovrin::devhost::HostOptions;
  using dovrin::devhost::WriteStderrLine;

  HostOptions options;
  options.plugin_path = dovrin::devhost::DefaultPluginPath();
  options.state_path = dovrin::devhost::DefaultStatePath();

  CLI::App app(kDescription, "dovrin-devhost");
  app.set_version_flag("--version", dovrin::protocol::VersionLine("dovrin-devhost"));
  app.add_option("--plugin", options.plugin_path, "The dovrin-code executable to run")
      ->capture_default_str();
  app.add_option("--socket", options.socket_path,
                 "Client socket of the plugin (a path or tcp://127.0.0.1:PORT); default: the "
                 "stored setting, else $DOVRIN_CODE_SOCKET, else ~/.dovrin/run/dovrin-code.sock");
  app.add_option("--history-limit", options.history_limit,
                 "Nodes a history request returns when it names no limit (plugin default 500)")
      ->check(CLI::Range(1, 1000));
  app.add_option("--port", options.port, "Port of the control API on 127.0.0.1; 0 picks a free one")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  std::string token_file;
  app.add_option("--token-file", token_file,
                 "Read the control API's token from this file (mode 0600; kept off the command "
                 "line, which every local user can read). The API requires it (Authorization: "
                 "Bearer or X-Dovrin-Token) and the plugin gets it; without the option a random "
                 "token is made");
  app.add_option("--state", options.state_path,
                 "SQLite state file, or :memory: to keep nothing; default "
                 "$XDG_DATA_HOME/dovrin-devhost/state.db, else "
                 "~/.local/share/dovrin-devhost/state.db")
      ->capture_default_str();
  int64_t agent_pace_ms = 0;
  app.add_option("--agent-pace", agent_pace_ms,
                 "Milliseconds between the agent's nodes, each turn a long one; 0 (the default) "
                 "answers at once")
      ->envname("DOVRIN_AGENT_PACE")
      ->check(CLI::Range(int64_t{0}, int64_t{3600000}));
  app.footer(kExitStatus);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {  // --help, --version
      app.exit(e);
      return kExitStopped;
    }
    std::string what = e.what();
    if (!what.empty())
      what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
    WriteStderrLine("dovrin-devhost: " + what + "\nRun \"dovrin-devhost --help\" for usage.");
    return kExitUsage;
  }

  options.agent_pace = std::chrono::milliseconds(agent_pace_ms);

  if (!token_file.empty()) {
    auto token = dovrin::devhost::ReadTokenFile(token_file);
    if (!token) {
      WriteStderrLine("dovrin-devhost: " + token.error().message());
      return kExitUsage;
    }
    options.token = *token;
  }

  // A plugin that dies must not take the host down with a write to its pipe.
  ::signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so only the wait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  DevHost host(options);
  if (auto st = host.Start(); !st) {
    WriteStderrLine("dovrin-devhost: " + st.error().message());
    host.Shutdown();
    return kExitPluginFailed;
  }

  const timespec tick{0, 100 * 1000 * 1000};
  for (;;) {
    int sig = sigtimedwait(&stop_signals, nullptr, &tick);
    if (sig == SIGTERM || sig == SIGINT) {
      WriteStderrLine(std::string("dovrin-devhost: ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") +
                      ", unloading the plugin");
      int status = host.Shutdown();
      WriteStderrLine("dovrin-devhost: plugin exited with status " + std::to_string(status));
      return kExitStopped;
    }
    if (host.PluginEnded().Done()) {
      int status = host.Shutdown();
      WriteStderrLine("dovrin-devhost: plugin exited on its own with status " +
                      std::to_string(status));
      return kExitPluginFailed;
    }
  }
}
