// dovrin-code: the Dovrin Code bridge plugin. The host starts it as a child and
// speaks the plugin bus on standard input and output.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bridge/plugin.h"
#include "pluginsdk/sdk.h"
#include "protocol/schema.h"
#include "protocol/version.h"
#include "support/memory.h"

namespace {

const char* kUsage =
    "usage: dovrin-code [--protocol-schema | --version]\n"
    "\n"
    "The Dovrin Code bridge plugin. It is started by the Dovrin host, which speaks\n"
    "length-framed JSON with it on standard input and output; it serves Dovrin Code\n"
    "terminal clients on a local socket.\n"
    "\n"
    "Settings come from the host's configuration (socket_path, api_base, api_token,\n"
    "history_limit) or, when a key is not set, from the environment:\n"
    "  DOVRIN_CODE_SOCKET  client socket path or tcp://host:port\n"
    "                      (default ~/.dovrin/run/dovrin-code.sock)\n"
    "  DOVRIN_API_BASE     host control API base URL (default http://127.0.0.1:$API_PORT)\n"
    "  DOVRIN_API_TOKEN    host control API token\n"
    "  API_PORT            port of the default API base (default 8000)\n"
    "\n"
    "  --protocol-schema   print the JSON Schema of the client protocol and exit\n"
    "  --version           print the version and the client protocol version and exit\n";

const char* kTerminalHint =
    "dovrin-code: this is a plugin that the Dovrin host starts, speaking framed JSON on "
    "stdin/stdout; to try it here, run `make run` (see --help)\n";

const std::vector<std::string> kWantedCaps = {
    "perception.route",        "chain.child.create",      "chain.state.get",
    "chain.nodes.list",        "routing.bind",            "routing.resolve",
    "routing.list",            "agent.event.subscribe",   "agent.event.unsubscribe",
    "plugin.storage.get",      "plugin.storage.put",      "plugin.storage.delete",
    "plugin.storage.list",     "system.log",              "system.ping"};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::puts(dovrin::protocol::VersionLine("dovrin-code").c_str());
      return 0;
    }
    if (std::strcmp(argv[i], "--protocol-schema") == 0) {
      std::fputs(dovrin::protocol::ProtocolSchemaText().c_str(), stdout);
      return 0;
    }
    std::fprintf(stderr, "dovrin-code: unknown argument %s\n%s", argv[i], kUsage);
    return 2;
  }
  // Started by hand: the frames on the terminal would mean nothing to a
  // person, so say what this is (and go on as the host would have it).
  if (isatty(STDIN_FILENO) == 1) std::fputs(kTerminalHint, stderr);
  // Large per-request buffers ("hello" answers, history pages) are cheaper to
  // reuse than to map afresh each time.
  (void)dovrin::KeepFreedMemory();
  auto plugin = std::make_shared<dovrin::bridge::Plugin>();
  auto sdk = dovrin::pluginsdk::SDK::New(plugin);
  plugin->SetSDK(sdk);
  sdk->SetCapsWanted(kWantedCaps);
  auto st = sdk->ServeStdio(dovrin::Context::Background());
  if (!st) {
    std::string line = st.error().message() + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    std::fflush(stdout);
    ::_exit(1);
  }
  // Tasks may still be running; end without tearing down shared state under them.
  std::fflush(stdout);
  ::_exit(0);
}
