#include "cli/run.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "cli/chat.h"
#include "cli/format.h"
#include "cli/format_util.h"
#include "cli/transport.h"
#include "protocol/model_records.h"
#include "protocol/protocol.h"
#include "support/text.h"

namespace dovrin::cli {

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
    const ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      st = Fail(ErrnoError("read standard input"));
      break;
    }
    if (got == 0 || c == '\n') break;
    line += c;
  }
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
  std::string a = answer ? TrimSpaceCopy(*answer) : "";
  for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (a == "y" || a == "yes") return std::nullopt;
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
  if (io.in_terminal) io.err << "\n";
  if (!secret) return Fail(secret.error());
  if (secret->empty()) return Failf("{} from standard input is empty", inv.secret_from_stdin);
  if (!params || !params->is_object()) params = json::Object{};
  params->as_object()[inv.secret_from_stdin] = *secret;
  return params;
}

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
    if (p.ID != *inv.complete_provider) continue;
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
  auto answer = (*c)->Call(inv.method, *params, Clock::now() + kAnswerWait);
  if (!answer) return ReportTransport(answer.error(), inv.socket, io);
  if (answer->error) {
    io.err << FormatRPCError(*answer->error) << "\n";
    return kExitRequestFailed;
  }
  if (inv.json) {
    io.out << CompactJSON(answer->result) << "\n";
  } else {
    io.out << FormatResult(inv.method, answer->result);
  }
  io.out.flush();
  return kExitOK;
}

int RunWatch(const Invocation& inv, IO& io) {
  auto c = Connect(inv, io);
  if (!c) return kExitConnection;
  Clock::time_point deadline = Clock::time_point::max();
  if (inv.watch.timeout_seconds > 0) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(inv.watch.timeout_seconds));
  }
  // Once a ping is answered the bridge counts this connection among those it
  // pushes to; saying so lets a script start acting only then.
  auto ping = (*c)->Call(protocol::kMethodPing, std::nullopt,
                         std::min(deadline, Clock::now() + kAnswerWait));
  if (!ping) return ReportTransport(ping.error(), inv.socket, io);
  io.err << "watching " << inv.socket << "\n";
  io.err.flush();
  int seen = 0;
  for (;;) {
    auto ev = (*c)->NextEvent(deadline);
    if (!ev) {
      if (ev.error().Is(kDeadlineExceeded)) {
        io.err << "dovrin-code-cli: watch timed out after " << seen << " event(s)\n";
        return kExitTimeout;
      }
      return ReportTransport(ev.error(), inv.socket, io);
    }
    if (inv.json) {
      // The event and its data, keys and numbers as the bridge wrote them.
      protocol::ClientResponse line;
      line.Event = ev->event;
      line.Data = json::RawValue{ev->data};
      io.out << json::Encode(line) << "\n";
    } else {
      io.out << FormatEvent(ev->event, ev->data);
    }
    io.out.flush();
    ++seen;
    if (inv.watch.count > 0 && seen >= inv.watch.count) return kExitOK;
  }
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
  io.err << p.err;
  return Execute(*p.invocation, io);
}

}  // namespace dovrin::cli
