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
// Every connection has an outbound queue. One flush task writes the queues
// without ever waiting; a client whose socket is full gets a writer task of
// its own that waits for it. So a client that stops reading never holds up
// answers or events to the others:
// past 32 MiB of unsent backlog, or 30 seconds without write progress, that
// client is disconnected (it can reconnect and read history). Per connection,
// lines leave in the order they were queued.
//
// Thread-safe; Close may be called more than once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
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

class Server;

// Limits of one client connection.
struct ConnectionLimits {
  size_t initial_line_buffer = 64 * 1024;
  size_t max_line = 8 * 1024 * 1024;
  size_t max_backlog = 32 * 1024 * 1024;
  std::chrono::milliseconds stall_timeout{30000};
};

// One accepted client. Owned by the server's set and by its tasks.
class connection : public std::enable_shared_from_this<connection> {
 public:
  connection(Server* server, int fd, ConnectionLimits limits);
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // Queues one response (an answer, or an event when `event` is set).
  void write(const std::string& id, json::Any result, std::optional<protocol::RPCError> error,
             const std::string& event = "", json::Any data = {});
  // Queues one already encoded line (without its line feed).
  void enqueue(std::shared_ptr<const std::string> line);
  // Reads and answers requests until the stream ends; then leaves the server.
  void serve();
  // Ends the connection: wakes its reader and writer, drops unsent lines.
  // Idempotent.
  void close();
  // Closes once every queued line has been written (the client stopped
  // sending but may still read its answers).
  void closeAfterDrain();

 private:
  friend class Server;
  enum class SendResult { kDone, kFull, kFailed };
  // Writes queued lines until none are left. Without may_block, a full
  // socket hands the rest to a task of its own that waits for the client, so
  // the caller (the server's flush task) never waits for one client.
  void pump(bool may_block);
  // Sends data; *sent is how much left. kFull only without may_block; with
  // it, a socket that takes nothing for the stall window is kFailed.
  SendResult send(std::string_view data, bool may_block, size_t* sent);
  // Sends line from byte `from` on, then its line feed; as send.
  SendResult sendLine(const std::string& line, size_t from, bool may_block, size_t* sent);

  // Lines of this size or more are sent on their own, not copied into a batch.
  static constexpr size_t kBatchBytes = 256 * 1024;

  Server* const server_;
  const int fd_;
  const ConnectionLimits limits_;

  Mutex mu_;
  std::deque<std::shared_ptr<const std::string>> queue_ DOVRIN_GUARDED_BY(mu_);
  size_t backlog_ DOVRIN_GUARDED_BY(mu_) = 0;
  // Bytes of the front line (one sent on its own) already written, its line
  // feed counted as one past its end.
  size_t front_sent_ DOVRIN_GUARDED_BY(mu_) = 0;
  bool writing_ DOVRIN_GUARDED_BY(mu_) = false;
  bool close_when_drained_ DOVRIN_GUARDED_BY(mu_) = false;
  bool closed_ DOVRIN_GUARDED_BY(mu_) = false;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(std::shared_ptr<pluginsdk::SDK> sdk, Config config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the endpoint, subscribes to agent events and starts accepting.
  // Errors: "dovrin-code socket is already active at %s", "refusing to replace
  // non-socket path %s", "listen on %s: %w", "subscribe to agent timeline: %w".
  Status Start(const Context& ctx);
  // Stops everything Start began and waits (up to 5 seconds) for the server's
  // tasks to end; ctx bounds only the unsubscribe call. Always succeeds; safe
  // to call twice, and from one of the server's own tasks.
  Status Close(const Context& ctx);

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
  // Accepts clients until Close. On a TCP endpoint only clients of the user
  // the server runs as are served.
  void acceptLoop(int listen_fd, int wake_fd, bool tcp);
  // Whether the TCP client at fd is of this user; logs a refusal.
  bool servesPeer(int fd);
  // Has the flush task write c's queue soon. One task serves every connection
  // with something to send, so a broadcast costs one wake-up, not one per
  // client, and each client gets its lines in as few writes as possible.
  void flushSoon(std::shared_ptr<connection> c);
  void flushPending();
  void remove(const std::shared_ptr<connection>& c);
  void logWarn(const std::string& event, json::Object data);

  const Services services_;
  ConnectionLimits limits_;

  mutable Mutex mu_;
  std::set<std::shared_ptr<connection>> connections_ DOVRIN_GUARDED_BY(mu_);
  std::optional<Context> ctx_ DOVRIN_GUARDED_BY(mu_);
  CancelFunc cancel_ DOVRIN_GUARDED_BY(mu_);
  int listen_fd_ DOVRIN_GUARDED_BY(mu_) = -1;
  // Written by Close to stop the accept task.
  int wake_fds_[2] DOVRIN_GUARDED_BY(mu_) = {-1, -1};
  std::string subscription_ DOVRIN_GUARDED_BY(mu_);
  bool unix_ DOVRIN_GUARDED_BY(mu_) = false;
  bool closed_ DOVRIN_GUARDED_BY(mu_) = false;

  // Every task the server and its connections start (accept, serve, flush,
  // write, a scheduled shutdown); Close waits for them.
  TaskGroup tasks_;

  Mutex flush_mu_;
  std::vector<std::shared_ptr<connection>> pending_ DOVRIN_GUARDED_BY(flush_mu_);
  bool flushing_ DOVRIN_GUARDED_BY(flush_mu_) = false;
};

// Clears the way for a Unix socket at path: nothing there, or a stale socket
// (removed). Fails for a live socket or anything that is not a socket.
Status prepareSocket(const std::string& path);

}  // namespace dovrin::bridge
