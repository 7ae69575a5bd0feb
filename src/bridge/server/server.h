// Server: the bridge's listening side.
//
// It owns the client endpoint (a Unix socket file, or a loopback TCP port),
// accepts clients, reads each connection's requests line by line, hands them
// to the dispatcher, and pushes events to every client: timeline nodes from the
// host's agent events, and the events other operations raise with broadcast.
//
//   auto server = std::make_shared<Server>(sdk, config);
//   if (auto st = server->Start(ctx); !st) return st;
//   ...
//   server->Close(Context::Background());
//
// One I/O thread runs the server's loop: the listener, every connection's
// reads and writes, and their timers. An idle client costs its buffers, not a
// thread. Requests run on workers of the server's task group, one after
// another per connection, connections in parallel; a request that waits never
// holds up the loop.
//
// Every connection has an outbound queue that the loop writes when the
// client's socket takes bytes, so a client that stops reading never holds up
// answers or events to the others: past 32 MiB of unsent backlog, or 30
// seconds without write progress, that client is disconnected (it can
// reconnect and read history). Past 64 MiB queued for all clients together,
// the stalled client with the largest backlog is disconnected first. Per
// connection, lines leave in the order they were queued.
//
// Thread-safe; Close may be called more than once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "bridge/api/api_client.h"
#include "bridge/config.h"
#include "bridge/operations/services.h"
#include "pluginsdk/sdk.h"
#include "protocol/protocol.h"
#include "support/context.h"
#include "support/mutex.h"
#include "support/tasks.h"

namespace dovrin::bridge {

class connection;

// Limits of one client connection.
struct ConnectionLimits {
  size_t initial_line_buffer = 64 * 1024;
  size_t max_line = 8 * 1024 * 1024;
  // Unsent bytes a client may have queued. A single line larger than this is
  // still taken into an empty queue, so a client that keeps reading gets a
  // large answer whole.
  size_t max_backlog = 32 * 1024 * 1024;
  std::chrono::milliseconds stall_timeout{30000};
};

// Unsent bytes queued for all clients together before the stalled client with
// the largest backlog is disconnected.
inline constexpr size_t kOutputBudget = 64 * 1024 * 1024;

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(std::shared_ptr<pluginsdk::SDK> sdk, Config config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the endpoint, subscribes to agent events and starts accepting.
  // A Unix socket is never connectable by another user, and its directory
  // must be this user's (or root's) and not writable by others without the
  // sticky bit. Errors: "dovrin-code socket is already active at %s",
  // "refusing to replace non-socket path %s", "socket directory %s belongs to
  // another user (uid %d)", "socket directory %s is writable by other users",
  // "listen on %s: %w", "subscribe to agent timeline: %w".
  Status Start(const Context& ctx);
  // Stops everything Start began and waits (up to 5 seconds) for the server's
  // tasks to end; ctx bounds only the unsubscribe call. Nothing of it can
  // fail (a failed unsubscribe is let go); safe to call twice, and from one
  // of the server's own tasks.
  void Close(const Context& ctx);

  // Pushes one event to every connection open now; never waits for a client.
  void broadcast(const std::string& event, json::Any data);

  // The agent event handler: "agent.chain.node.appended" becomes "node.appended".
  void onAgentEvent(const Context& ctx, const pluginsdk::RuntimeEvent& event);

  // What the method table's operations work with; lives as long as the server.
  const Services& services() const { return services_; }
  const Config& config() const { return services_.config(); }
  APIClient& api() const { return services_.api(); }
  Context context() const;

  // For tests: connection limits of connections accepted from now on.
  void SetConnectionLimits(ConnectionLimits limits) { limits_ = limits; }

 private:
  friend class connection;
  // The I/O loop: its context, its thread and the listener.
  struct Loop;

  // Accepts the clients waiting, then waits for more (on the loop). On a TCP
  // endpoint only clients of the user the server runs as are served.
  void acceptSome();
  void waitAccept();
  // After accept failed with err: whether a later try was scheduled.
  bool retryAccept(int err);
  // Whether the TCP client at fd is still connected and of this user; logs a
  // refusal. A few system calls, whatever the number of sockets on the machine.
  bool servesPeer(int fd);
  // Logs a refusal (data: the peer and why), or counts it when this second
  // has logged kRefusalLogsPerSecond already: the count is logged at the
  // second's end as {"unlogged": N}. Loop only.
  void logRefusal(json::Object data);
  // Stops the loop and waits for its thread (not when called on it).
  void stopLoop();

  // Runs fn on a worker of the server's task group.
  void runTask(std::function<void()> fn);
  // Has the loop write c's queue soon. One turn of the loop serves every
  // connection with something to send, so a broadcast costs one wake-up, not
  // one per client, and each client gets its lines in as few writes as
  // possible.
  void flushSoon(std::shared_ptr<connection> c);
  void flushPending();
  void remove(const std::shared_ptr<connection>& c);
  // The process-wide output count: bytes queued for clients, and bytes sent
  // or dropped. Past kOutputBudget the loop sheds the worst stalled client.
  void outputQueued(size_t n);
  void outputSent(size_t n);
  void shedOutput();
  // Logs through the host from a worker: the log call waits for its answer.
  void logWarn(const std::string& event, json::Object data);

  const Services services_;
  ConnectionLimits limits_;
  // First member after the services: destroyed after the connections below,
  // with the loop's handlers that still hold some.
  const std::unique_ptr<Loop> loop_;

  mutable Mutex mu_;
  std::set<std::shared_ptr<connection>> connections_ DOVRIN_GUARDED_BY(mu_);
  std::optional<Context> ctx_ DOVRIN_GUARDED_BY(mu_);
  CancelFunc cancel_ DOVRIN_GUARDED_BY(mu_);
  std::string subscription_ DOVRIN_GUARDED_BY(mu_);
  bool unix_ DOVRIN_GUARDED_BY(mu_) = false;
  bool closed_ DOVRIN_GUARDED_BY(mu_) = false;

  // Every task the server and its connections start (requests, log lines, a
  // scheduled shutdown); Close waits for them.
  WorkerPool tasks_;

  Mutex flush_mu_;
  std::vector<std::shared_ptr<connection>> pending_ DOVRIN_GUARDED_BY(flush_mu_);
  bool flushing_ DOVRIN_GUARDED_BY(flush_mu_) = false;

  std::atomic<size_t> queued_{0};
  std::atomic<bool> shed_asked_{false};
};

// Clears the way for a Unix socket at path: nothing there, or a stale socket
// (removed). Fails for a live socket or anything that is not a socket.
Status prepareSocket(const std::string& path);

}  // namespace dovrin::bridge
