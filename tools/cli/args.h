// Command-line arguments of dovrin-code-cli, turned into what to do.
//
// Every sub-command maps to one protocol method and its parameters, except
// "watch" (print pushed events) and "chat" (the interactive loop):
//
//   Parsed p = ParseArgs({"nodes", "c1", "--limit", "20"}, Environment::FromProcess());
//   // p.invocation->method is protocol::kMethodChainNodes, its params a NodesParams
//   // with ChainID "c1" and Limit 20
//
// Parsing touches no network. It reads the environment through Environment,
// and the file system only to check that an explicit --cwd of a command that
// creates a session is a directory (and to resolve app-install's path).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/acp.h"
#include "support/json.h"

namespace dovrin::cli {

// Exit statuses, for scripts and tests.
inline constexpr int kExitOK = 0;
inline constexpr int kExitRequestFailed = 1;  // the bridge answered with an error
inline constexpr int kExitConnection = 2;     // no connection, or it broke, or no answer in time
inline constexpr int kExitTimeout = 3;        // watch/chat: what was awaited did not come in time
inline constexpr int kExitDeclined = 4;       // a destructive command was not confirmed
inline constexpr int kExitUsage = 64;         // bad arguments

// Where the client connects when nothing else is said.
inline constexpr const char* kDefaultSocket = "~/.dovrin/run/dovrin-code.sock";

enum class Mode { kCall, kWatch, kChat, kACP };

struct WatchOptions {
  int count = 0;               // stop after this many events; 0: never
  double timeout_seconds = 0;  // give up after this long; 0: never
};

struct ChatOptions {
  std::string cwd;
  std::string session_id;
  bool latest = false;                   // without session_id: the directory's latest session
  std::vector<std::string> attachments;  // go with the first message
  std::optional<std::string> once;       // send this one message and exit
  std::string until_role = "assistant";  // the final reply: a node with this role...
  std::string until_type = "message";    // ...and this node type (empty: any type)
  // How long a turn may take: 0 without limit; below 0 (not given): no limit
  // in a conversation, 30 s with `once`.
  double timeout_seconds = -1;
};

// A params member holding an id that may be typed as a prefix: before the
// request is sent it is replaced by the one id of that kind it names.
struct IdRef {
  enum Kind { kSession, kChain };
  Kind kind;
  std::string member;  // "session_id", "chain_id"
};

struct Invocation {
  Mode mode = Mode::kCall;
  std::string command;                // the sub-command as typed, e.g. "send"
  std::string method;                 // kCall: the protocol method
  std::optional<json::Value> params;  // kCall: written as they are; none: no params at all
  std::string socket;                 // the endpoint, already resolved
  bool json = false;                  // print results as compact JSON
  bool trace = false;                 // every line sent and received, on standard error
  bool verbose = false;               // failures keep the control API's method and path
  std::vector<IdRef> ids;             // kCall: members of params to resolve (see IdRef)
  // Set: params' "key" is checked against the plugin's configuration schema
  // ("config.schema") before the update is sent.
  bool check_config_key = false;
  WatchOptions watch;
  ChatOptions chat;
  AcpOptions acp;  // kACP; its socket is `socket`
  // Non-empty: the request is destructive; ask this question ("shut the host
  // down?") on a terminal before sending, and refuse without one (--yes
  // clears it).
  std::string confirm;
  // Non-empty: this params member (a secret) is read from standard input
  // before sending.
  std::string secret_from_stdin;
  // Set: the params name only what changes; the other members of this
  // provider are filled in from "provider.list" before sending.
  std::optional<uint64_t> complete_provider;
};

// What the program reads from its surroundings; tests pass their own.
struct Environment {
  // Looks up an environment variable (for --api-key-env); none: unset.
  using Lookup = std::function<std::optional<std::string>(const std::string&)>;

  Environment() = default;
  Environment(std::string cwd_, std::string socket_env_, Lookup lookup_ = nullptr)
      : cwd(std::move(cwd_)), socket_env(std::move(socket_env_)), lookup(std::move(lookup_)) {}

  std::string cwd;         // the current directory
  std::string socket_env;  // the value of DOVRIN_CODE_SOCKET, if set
  Lookup lookup;           // null: every variable is unset
  bool trace = false;      // DOVRIN_CODE_TRACE is set and not "0": show the wire on stderr
  static Environment FromProcess();
};

// The outcome of parsing: an invocation to run, or a status and text to print
// right away (help goes to out with status 0, usage errors to err with
// kExitUsage). With an invocation, err may hold warnings to print first.
struct Parsed {
  std::optional<Invocation> invocation;
  int exit_code = kExitOK;
  std::string out;
  std::string err;
};

// A params record as an invocation carries it: the record's own encoding,
// keys in the record's order.
template <class R>
json::Value ParamsOf(const R& params) {
  auto v = json::Parse(json::Encode(params));
  return v ? std::move(*v) : json::Value();  // what our writer wrote always parses
}

// Parses the arguments that follow the program name.
Parsed ParseArgs(const std::vector<std::string>& args, const Environment& env);

// The socket to use: the flag when given, else DOVRIN_CODE_SOCKET (trimmed)
// when set, else kDefaultSocket; a leading "~" is expanded.
std::string ResolveSocket(const std::string& flag, const Environment& env);

// A working directory as the bridge must see it: absolute (relative ones are
// taken against env.cwd, "~" expanded) and lexically clean; "" stays "".
std::string AbsoluteDir(const std::string& dir, const Environment& env);

}  // namespace dovrin::cli
