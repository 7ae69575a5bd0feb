#include "cli/run.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "cli/chat.h"
#include "cli/commands.h"
#include "cli/format.h"
#include "cli/format_util.h"
#include "cli/id_prefix.h"
#include "cli/transport.h"
#include "cli/watch.h"
#include "protocol/admin_records.h"
#include "protocol/model_records.h"
#include "protocol/protocol.h"
#include "protocol/session_records.h"
#include "protocol/view_records.h"
#include "support/text.h"

namespace dovrin::cli {

size_t OutputWidth(int fd, const char* columns_env) {
  if (columns_env != nullptr && *columns_env != '\0') {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(columns_env, &end, 10);
    if (errno == 0 && *end == '\0' && v > 0 && v < 100000) return static_cast<size_t>(v);
  }
  winsize ws{};
  if (isatty(fd) == 1 && ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return kDefaultWidth;
}

// Tells a close by the bridge and a passed deadline apart from other failures in the text only;
// the exit status is the same for all three.
int ReportTransport(const Error& e, const std::string& socket, IO& io) {
  if (e.Is(kEOF)) {
    io.err << "dovrin-code-cli: the bridge at " << socket << " closed the connection\n";
  } else if (e.Is(kDeadlineExceeded)) {
    io.err << "dovrin-code-cli: no answer from the bridge at " << socket << " in time\n";
  } else {
    io.err << "dovrin-code-cli: connection to the bridge at " << socket
           << " failed: " << e.message() << "\n";
  }
  return kExitConnection;
}

namespace {

// One line from fd, without its line end; what came before end of input
// counts as a line. With hidden, a terminal does not echo what is typed.
Result<std::string> ReadLine(int fd, bool hidden, Clock::time_point deadline) {
  termios saved{};
  // tcgetattr fails when fd is not a terminal, so piped input skips both this change and the
  // restore below.
  const bool restore = hidden && tcgetattr(fd, &saved) == 0;
  if (restore) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fd, TCSANOW, &quiet);
  }
  std::string line;
  Status st = Ok();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The deadline is absolute, so starting over after a signal does not lengthen the wait.
    const int n = poll(&p, 1, PollMillis(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = Fail(ErrnoError("read standard input"));
      break;
    }
    if (n == 0) {
      st = Fail(Wrap(kDeadlineExceeded, "read standard input"));
      break;
    }
    char c = 0;
    // One byte at a time, so nothing after the line end is taken from fd; the confirmation and the
    // secret are separate calls on the same descriptor.
    const ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      st = Fail(ErrnoError("read standard input"));
      break;
    }
    // End of input is not an error here: input that ends at once gives "", the same as an empty
    // line.
    if (got == 0 || c == '\n') break;
    line += c;
  }
  // The failures above break out of the loop instead of returning, so that echo is switched on
  // again before they are reported.
  if (restore) tcsetattr(fd, TCSANOW, &saved);
  if (!st) return Fail(st.error());
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// How long a person has to answer a question or type a secret.
constexpr std::chrono::minutes kAnswerTimeout{5};

// Asks inv.confirm on a terminal. Returns the exit status to end with, or
// none to go on.
std::optional<int> Confirm(const Invocation& inv, IO& io) {
  if (inv.confirm.empty()) return std::nullopt;
  if (!io.in_terminal) {
    io.err << "dovrin-code-cli: " << inv.command << " would " << inv.confirm
           << "; pass --yes to confirm (standard input is not a terminal)\n";
    return kExitUsage;
  }
  io.err << inv.command << ": " << inv.confirm << "? [y/N] " << std::flush;
  auto answer = ReadLine(io.in_fd, false, Clock::now() + kAnswerTimeout);
  // A failed read becomes "", which counts as a no, like anything else but "y" or "yes" in either
  // case.
  std::string a = answer ? TrimSpaceCopy(*answer) : "";
  for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (a == "y" || a == "yes") return std::nullopt;
  // After a failed read, such as a timeout, the cursor may still stand behind the question.
  if (!answer) io.err << "\n";
  io.err << "dovrin-code-cli: not confirmed; nothing was sent\n";
  return kExitDeclined;
}

// Reads the secret of inv.secret_from_stdin into params (a copy).
Result<std::optional<json::Value>> WithSecret(const Invocation& inv, IO& io) {
  std::optional<json::Value> params = inv.params;
  if (inv.secret_from_stdin.empty()) return params;
  if (io.in_terminal) io.err << inv.secret_from_stdin << ": " << std::flush;
  auto secret = ReadLine(io.in_fd, io.in_terminal, Clock::now() + kAnswerTimeout);
  // With echo off, the Enter that ended the secret did not move the cursor to a new line.
  if (io.in_terminal) io.err << "\n";
  if (!secret) return Fail(secret.error());
  if (secret->empty()) return Failf("{} from standard input is empty", inv.secret_from_stdin);
  // Parameters that are absent or not an object are replaced by an empty object, since the secret
  // has to be stored as a member.
  if (!params || !params->is_object()) params = json::Object{};
  params->as_object()[inv.secret_from_stdin] = *secret;
  return params;
}

// Reports its own failure, so callers only return kExitConnection. Tracing starts before the first
// request and therefore covers it.
Result<std::unique_ptr<Client>> Connect(const Invocation& inv, IO& io) {
  auto c = Client::Dial(inv.socket, kConnectTimeout);
  if (!c) {
    io.err << "dovrin-code-cli: cannot reach the bridge (is dovrin-code running?): "
           << c.error().message() << "\n";
  } else if (inv.trace) {
    (*c)->SetTrace(&io.err);
  }
  return c;
}

// Fills the members params leaves out from the provider's current state, as
// "provider.list" shows it. Returns the exit status when that fails.
std::optional<int> CompleteProvider(Client& c, const Invocation& inv, json::Value& params,
                                    IO& io) {
  auto answer = c.Call(protocol::kMethodProviderList, std::nullopt, Clock::now() + kAnswerWait);
  if (!answer) return ReportTransport(answer.error(), inv.socket, io);
  // The bridge did answer, so this is a failed request and not a connection failure.
  if (answer->error) {
    io.err << FormatRPCError(*answer->error) << "\n";
    return kExitRequestFailed;
  }
  auto providers = fmtutil::Read<std::vector<protocol::Provider>>(answer->result);
  if (!providers) {
    io.err << "dovrin-code-cli: unreadable provider list from the bridge\n";
    return kExitRequestFailed;
  }
  for (const protocol::Provider& p : *providers) {
    // Dereferences the id unchecked: the caller must have made sure that complete_provider is set.
    if (p.ID != *inv.complete_provider) continue;
    // The provider's listed values serve as defaults and params is decoded over them: a request
    // that gives only a new name keeps the listed API base and enabled state. An empty Protocol
    // falls back to Type.
    protocol::ProviderUpdateParams merged{
        p.ID, p.Name, p.Protocol.empty() ? p.Type : p.Protocol, p.APIBase, "", p.Enabled};
    // Decoding leaves the members params does not name as they are.
    if (auto st = json::Decode(params, merged); !st) {
      io.err << "dovrin-code-cli: " << st.error().message() << "\n";
      return kExitUsage;
    }
    params = ParamsOf(merged);
    return std::nullopt;
  }
  io.err << "dovrin-code-cli: no provider with id " << *inv.complete_provider << "\n";
  return kExitRequestFailed;
}

// The ids of one kind the bridge knows, for the directory of the request.
Result<std::vector<std::string>> KnownIds(Client& c, IdRef::Kind kind, const json::Value& params) {
  protocol::HelloParams where;
  if (const json::Value* cwd = params.as_object().if_contains("cwd"); cwd && cwd->is_string()) {
    where.CWD = std::string(cwd->get_string());
  }
  const bool sessions = kind == IdRef::kSession;
  const char* method = sessions ? protocol::kMethodSessionList : protocol::kMethodChainList;
  auto answer = c.Call(method, ParamsOf(where), Clock::now() + kAnswerWait);
  if (!answer) return Fail(answer.error());
  if (answer->error) return Failf("{}", FormatRPCError(*answer->error));
  std::vector<std::string> ids;
  if (sessions) {
    auto list = fmtutil::Read<std::vector<protocol::Session>>(answer->result);
    if (!list) return Failf("unreadable answer to {}", method);
    for (const auto& s : *list) ids.push_back(s.ID);
  } else {
    auto list = fmtutil::Read<std::vector<protocol::Chain>>(answer->result);
    if (!list) return Failf("unreadable answer to {}", method);
    for (const auto& ch : *list) ids.push_back(ch.ID);
  }
  return ids;
}

// Replaces each id of inv.ids in params that is not given in full by the
// one id it starts. Sessions are always looked up, so that an unknown one is
// refused rather than silently replaced by a new session; a chain id in its
// full form is sent as it is (the bridge knows chains the list leaves out).
// Returns the exit status when an id names no single one.
std::optional<int> ResolveIds(Client& c, const Invocation& inv, json::Value& params, IO& io) {
  if (inv.ids.empty() || !params.is_object()) return std::nullopt;
  for (const IdRef& ref : inv.ids) {
    json::Value* v = params.as_object().if_contains(ref.member);
    if (v == nullptr || !v->is_string()) continue;
    const std::string typed = TrimSpaceCopy(v->get_string());
    if (typed.empty()) continue;  // the bridge says what is missing
    if (ref.kind == IdRef::kChain && IsFullId(typed)) continue;
    auto known = KnownIds(c, ref.kind, params);
    if (!known) {
      if (known.error().Is(kEOF) || known.error().Is(kDeadlineExceeded)) {
        return ReportTransport(known.error(), inv.socket, io);
      }
      io.err << "dovrin-code-cli: cannot look up " << Quote(typed) << ": "
             << known.error().message() << "\n";
      return kExitRequestFailed;
    }
    const bool session = ref.kind == IdRef::kSession;
    auto id = MatchIdPrefix(typed, *known, session ? "session" : "chain");
    if (!id) {
      io.err << "dovrin-code-cli: " << id.error().message() << " (\"dovrin-code-cli "
             << (session ? "sessions" : "chains") << "\" lists them)\n";
      return kExitRequestFailed;
    }
    *v = *id;
  }
  return std::nullopt;
}

// The host module whose settings "config.update" changes: the plugin's own.
constexpr const char* kPluginModule = "dovrin-code";

// A key this plugin's configuration does not have would be stored on the
// host and never read: refuse it, naming the keys there are. Without a
// schema to compare with (the host sent none, or the call failed) the update
// goes ahead and the host judges it.
std::optional<int> CheckConfigKey(Client& c, const Invocation& inv, const json::Value& params,
                                  IO& io) {
  const json::Value* key = params.as_object().if_contains("key");
  if (key == nullptr || !key->is_string() || TrimSpace(key->get_string()).empty()) {
    return std::nullopt;
  }
  auto answer = c.Call(protocol::kMethodConfigSchema, std::nullopt, Clock::now() + kAnswerWait);
  if (!answer) return ReportTransport(answer.error(), inv.socket, io);
  if (answer->error) return std::nullopt;
  auto schema = fmtutil::Read<protocol::ConfigSchemaResult>(answer->result);
  if (!schema || !schema->Modules) return std::nullopt;
  for (const auto& m : *schema->Modules) {
    if (m.Module != kPluginModule || !m.Fields || m.Fields->empty()) continue;
    std::vector<std::string> keys;
    for (const auto& f : *m.Fields) {
      if (f.Key == key->get_string()) return std::nullopt;
      keys.push_back(f.Key);
    }
    io.err << "dovrin-code-cli: unknown configuration key " << Quote(key->get_string())
           << DidYouMean(std::string(key->get_string()), keys) << " (the keys of " << kPluginModule
           << ": " << fmtutil::Join(keys) << ")\n";
    return kExitUsage;
  }
  return std::nullopt;
}

int RunCall(const Invocation& inv, IO& io) {
  if (auto code = Confirm(inv, io)) return *code;
  auto params = WithSecret(inv, io);
  if (!params) {
    io.err << "dovrin-code-cli: " << params.error().message() << "\n";
    return kExitUsage;
  }
  auto c = Connect(inv, io);
  if (!c) return kExitConnection;
  if (inv.complete_provider && *params) {
    if (auto code = CompleteProvider(**c, inv, **params, io)) return *code;
  }
  if (*params) {
    if (auto code = ResolveIds(**c, inv, **params, io)) return *code;
  }
  if (inv.check_config_key && *params) {
    if (auto code = CheckConfigKey(**c, inv, **params, io)) return *code;
  }
  auto answer = (*c)->Call(inv.method, *params, Clock::now() + kAnswerWait);
  if (!answer) return ReportTransport(answer.error(), inv.socket, io);
  if (answer->error) {
    io.err << ExplainRPCError(*answer->error, inv.method, params->value_or(json::Value()),
                              inv.verbose)
           << "\n";
    return kExitRequestFailed;
  }
  if (inv.json) {
    io.out << CompactJSON(answer->result) << "\n";
  } else {
    io.out << FormatResult(inv.method, answer->result, io.width);
  }
  io.out.flush();
  return kExitOK;
}

}  // namespace

int Execute(const Invocation& inv, IO& io) {
  switch (inv.mode) {
    case Mode::kWatch:
      return RunWatch(inv, io);
    case Mode::kChat: {
      auto c = Connect(inv, io);
      if (!c) return kExitConnection;
      return RunChat(**c, inv, io);
    }
    case Mode::kACP: {
      AcpOptions options = inv.acp;
      options.socket = inv.socket;
      return RunACP(options, io.in_fd, io.out, io.err);
    }
    case Mode::kCall:
      break;
  }
  return RunCall(inv, io);
}

int Run(const std::vector<std::string>& args, const Environment& env, IO& io) {
  Parsed p = ParseArgs(args, env);
  if (!p.invocation) {
    io.out << p.out;
    io.err << p.err;
    return p.exit_code;
  }
  // Parsing can succeed and still leave text for the error stream, so it is printed before the
  // command runs.
  io.err << p.err;
  return Execute(*p.invocation, io);
}

}  // namespace dovrin::cli
