#include "cli/run.h"

#include "cli/chat.h"
#include "cli/format.h"
#include "cli/transport.h"
#include "protocol/protocol.h"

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

int RunCall(const Invocation& inv, IO& io) {
  auto c = Connect(inv, io);
  if (!c) return kExitConnection;
  auto answer = (*c)->Call(inv.method, inv.params, Clock::now() + kAnswerWait);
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
    if (inv.watch.count > 0 && ++seen >= inv.watch.count) return kExitOK;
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
  return Execute(*p.invocation, io);
}

}  // namespace dovrin::cli
