// `dovrin-code-cli acp`: the bridge as an Agent Client Protocol agent.
//
// An editor starts the program and speaks ACP (protocol version 1, JSON-RPC
// 2.0, one object per line) on its stdin and stdout; the program speaks the
// bridge's line protocol on the socket. Sessions are the bridge's sessions,
// prompts are "message.send", and the nodes the host's agent appends come
// back as "session/update" notifications.
//
//   AcpOptions opts{socket, std::chrono::milliseconds(1500)};
//   return RunACP(opts, STDIN_FILENO, std::cout, std::cerr);
//
// The host gives no end-of-turn signal: a prompt ends ("end_turn") once the
// session chain's last node is an assistant message and no node arrived on
// the session's chains for the settle time, or ("cancelled") once the editor
// cancelled and the chains were stopped.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

namespace dovrin::cli {

struct AcpOptions {
  std::string socket;  // the bridge's endpoint, resolved as every sub-command resolves it
  std::chrono::milliseconds settle{1500};
};

// Serves one editor until its input ends; returns the exit status (0 when the
// input ended). Only JSON-RPC is written to out, a whole line at a time and
// flushed; diagnostics go to err. Both must outlive the call.
int RunACP(const AcpOptions& options, int in_fd, std::ostream& out, std::ostream& err);

}  // namespace dovrin::cli
