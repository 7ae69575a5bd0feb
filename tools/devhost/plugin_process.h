// The plugin as a child process, and the host's end of its bus.
//
// The child gets pipes on its standard input, output and error. Its output is
// read as bus frames on one thread: answers complete the host's own calls,
// requests go to the handler. Its standard error is relayed to ours, line by
// line. The child runs in its own process group, so a Ctrl-C at the terminal
// reaches only the host, which then unloads the plugin in order.
//
//   PluginProcess proc([&](const Envelope& req) { services.Serve(req); });
//   if (auto st = proc.Start("/path/dovrin-code"); !st) ...
//   auto answer = proc.Call(ctx, "lifecycle.load", params, std::chrono::seconds(30));
//   proc.CloseStdin();
//   int status = proc.Wait(std::chrono::seconds(5));
//
// Send and Call are safe from any thread; Start, CloseStdin and Wait belong to
// the owner's thread. The handler runs on the reading thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "pluginbus/envelope.h"
#include "pluginbus/transport.h"
#include "support/context.h"
#include "support/error.h"

namespace dovrin::devhost {

class PipeStream;

class PluginProcess {
 public:
  using RequestHandler = std::function<void(const pluginbus::Envelope&)>;

  explicit PluginProcess(RequestHandler on_request);
  // Kills a child that still runs, then joins the reading threads.
  ~PluginProcess();
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  // Starts the program at path (no arguments, our environment). Errors:
  // "start plugin %s: %s". Call once.
  Status Start(const std::string& path);

  // Writes one envelope to the plugin.
  Status Send(const pluginbus::Envelope& env);
  // Sends a request and waits for its answer, at most timeout. An ERROR
  // answer fails with "code: message"; the end of the plugin's output fails
  // waiting calls with "pluginbus: connection closed".
  Result<pluginbus::Envelope> Call(const Context& ctx, std::string subject, json::Any params,
                                   std::chrono::milliseconds timeout);

  // Ends when the plugin's output ends (it exited or closed its standard output).
  Context Ended() const { return ended_.first; }

  // Closes the plugin's standard input: the plugin's signal to exit.
  void CloseStdin();
  // Waits for the child to exit, killing it when timeout passes first, then
  // for its output to be read to the end. The exit status, or 128 + the
  // signal number when a signal ended it.
  int Wait(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

 private:
  void relayStderr(int fd);

  const RequestHandler on_request_;
  pid_t pid_ = -1;
  std::optional<int> status_;  // once reaped
  std::shared_ptr<PipeStream> stream_;
  std::shared_ptr<pluginbus::Conn> conn_;
  const std::pair<Context, CancelFunc> ended_;  // cancelled when the read loop ends
  int stderr_fd_ = -1;
  std::thread reader_;
  std::thread stderr_relay_;
};

// Writes one line to standard error in a single write, so lines of the host
// and of the relayed plugin never interleave mid-line.
void WriteStderrLine(std::string_view line);

}  // namespace dovrin::devhost
