#include "bridge/server/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <thread>

#include "bridge/operations/history.h"
#include "bridge/server/connection.h"
#include "bridge/server/peer_owner.h"
#include "support/tasks.h"

namespace dovrin::bridge {

namespace {

namespace asio = boost::asio;

constexpr const char* kTimelinePattern = "chain.node.appended";
// How long Close waits for the server's tasks to end.
constexpr auto kCloseWait = std::chrono::seconds(5);
// Waits between tries of an accept that failed for want of resources.
constexpr auto kAcceptFirstBackoff = std::chrono::milliseconds(10);
constexpr auto kAcceptMaxBackoff = std::chrono::seconds(1);
// Accept failures less than this apart belong to one outage, logged once.
constexpr auto kAcceptOutageGap = std::chrono::minutes(1);
// Refused TCP clients logged one by one in a second, at most; the others of
// that second are counted in one log at its end. (Each log is a call to the
// host: a flood of refusals is not a flood of calls.)
constexpr int kRefusalLogsPerSecond = 10;

// Whether accept may succeed later after failing with err: the process or the
// system ran out of descriptors or memory, which come back as clients leave.
bool acceptMayRecover(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

struct ListenEndpoint {
  bool unix_socket;
  std::string address;
};

ListenEndpoint socketEndpoint(const std::string& path) {
  if (path.rfind("tcp://", 0) == 0) return {false, path.substr(6)};
  return {true, path};
}

// Missing parent directories of path, created with mode 0700.
Status makeParents(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return Ok();
  std::string p = parent.string();
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i != p.size() && p[i] != '/') continue;
    std::string prefix = p.substr(0, i);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      const int err = errno;
      return Fail(ErrnoError("mkdir " + prefix, err));
    }
  }
  return Ok();
}

std::string socketDir(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// The socket's directory, which decides who may replace or reach the socket:
// refused when another user (root aside) owns it, or when others may write
// it without the sticky bit (they could swap the socket for their own).
Status checkSocketDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    const int err = errno;
    return Fail(ErrnoError("stat " + dir, err));
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return Failf("socket directory {} belongs to another user (uid {})", dir, st.st_uid);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return Failf("socket directory {} is writable by other users", dir);
  }
  return Ok();
}

sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Listens on a Unix socket at path, which no one else can ever connect to:
// the socket is bound in a new directory of mode 0700 beside path, given
// mode 0600 there and only then renamed into place. (A umask around bind
// would do the same, but it is the whole process's, and other threads make
// files meanwhile.)
Result<int> listenUnix(const std::string& path) {
  std::string private_dir = socketDir(path) + "/.XXXXXX";
  if (path.size() >= sizeof(sockaddr_un::sun_path) ||
      private_dir.size() + 2 >= sizeof(sockaddr_un::sun_path)) {
    return Failf("socket path too long: {}", path);
  }
  if (::mkdtemp(private_dir.data()) == nullptr) {
    const int err = errno;
    return Fail(ErrnoError("mkdtemp " + private_dir, err));
  }
  const std::string bound_path = private_dir + "/s";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int err = errno;
    ::rmdir(private_dir.c_str());
    return Fail(ErrnoError("socket", err));
  }
  sockaddr_un addr = unixAddress(bound_path);
  Status st = Ok();
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    st = Fail(ErrnoError("bind"));
  } else if (::chmod(bound_path.c_str(), 0600) != 0) {
    st = Fail(ErrnoError("chmod " + bound_path));
  } else if (::listen(fd, 128) != 0) {
    st = Fail(ErrnoError("listen"));
  } else if (::rename(bound_path.c_str(), path.c_str()) != 0) {
    st = Fail(ErrnoError("rename to " + path));
  }
  if (!st) {
    ::close(fd);
    ::unlink(bound_path.c_str());
  }
  ::rmdir(private_dir.c_str());
  if (!st) return Fail(st.error());
  return fd;
}

Result<int> listenTCP(const std::string& address) {
  // host:port, the host possibly a bracketed IPv6 literal.
  std::string host, port;
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos) return Failf("address {}: missing ']'", address);
    host = address.substr(1, close - 1);
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return Failf("address {}: missing port in address", address);
    }
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return Failf("address {}: missing port in address", address);
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Failf("address {}: {}", address, gai_strerror(rc));
  int fd = -1;
  Error last("no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = ErrnoError("");
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 128) == 0) break;
    last = ErrnoError("");
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return Fail(last);
  return fd;
}

}  // namespace

// ---- prepareSocket ----

Status prepareSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    const int err = errno;
    return Fail(ErrnoError("lstat " + path, err));
  }
  if (!S_ISSOCK(st.st_mode)) return Failf("refusing to replace non-socket path {}", path);
  // A live server answers a connect; a stale socket file refuses it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(ErrnoError("socket"));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  bool live = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    live = true;
  } else if (errno == EINPROGRESS || errno == EAGAIN) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 250) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      live = err == 0;
    }
  }
  ::close(fd);
  if (live) return Failf("dovrin-code socket is already active at {}", path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    return Fail(ErrnoError("remove " + path, err));
  }
  return Ok();
}

// ---- Server ----

struct Server::Loop {
  asio::io_context io{1};
  // Keeps run() going while nothing is scheduled.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::optional<asio::posix::stream_descriptor> listener;  // owns the listening socket
  asio::steady_timer accept_retry{io};
  std::thread thread;
  Mutex stop_mu;  // one Close stops and joins; a second finds it done

  // Accepting; loop only.
  bool tcp = false;
  Clock::duration backoff{};
  std::optional<Clock::time_point> last_failure;

  // Refusals; loop only. The second that started at refusal_second has
  // logged refusals_logged of its refusals, and not logged refusals_unlogged,
  // which refusal_summary logs at its end.
  Clock::time_point refusal_second{};
  int refusals_logged = 0;
  size_t refusals_unlogged = 0;
  asio::steady_timer refusal_summary{io};
};

Server::Server(std::shared_ptr<pluginsdk::SDK> sdk, Config config)
    : services_(std::move(sdk), std::move(config),
                ServerHooks{
                    .broadcast = [this](const std::string& event,
                                        json::Any data) { broadcast(event, std::move(data)); },
                    .go = [this](std::function<void()> fn) { tasks_.Go(std::move(fn)); },
                    .closer =
                        [this] {
                          return std::function<void()>([weak = weak_from_this()] {
                            if (auto self = weak.lock()) self->Close(Context::Background());
                          });
                        },
                }),
      loop_(std::make_unique<Loop>()) {}

Server::~Server() {
  stopLoop();
  // Tasks use the server's members: a server destroyed without Close still
  // waits for them (after Close this returns at once).
  tasks_.Close(std::chrono::steady_clock::now() + kCloseWait);
}

Context Server::context() const {
  MutexLock g(mu_);
  return ctx_ ? *ctx_ : Context::Background();
}

Status Server::Start(const Context& ctx) {
  ListenEndpoint ep = socketEndpoint(services_.config().SocketPath);
  if (ep.unix_socket) {
    if (auto st = makeParents(ep.address); !st) return st;
    if (auto st = checkSocketDir(socketDir(ep.address)); !st) return st;
    if (auto st = prepareSocket(ep.address); !st) return st;
  }
  auto fd = ep.unix_socket ? listenUnix(ep.address) : listenTCP(ep.address);
  if (!fd) return Fail(Wrapf(fd.error(), "listen on {}", services_.config().SocketPath));
  // Accepted sockets inherit nothing from it; only accept must not block.
  ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
  // Not a structured binding: the failure path below captures cancel.
  auto made = WithCancel(WithoutCancel(ctx));
  const Context server_ctx = made.first;
  const CancelFunc cancel = made.second;
  {
    MutexLock g(mu_);
    ctx_ = server_ctx;
    cancel_ = cancel;
    unix_ = ep.unix_socket;
  }
  auto fail = [&](Error err) {
    ::close(*fd);
    if (ep.unix_socket) ::unlink(ep.address.c_str());
    cancel();
    return Fail(std::move(err));
  };
  std::weak_ptr<Server> weak = weak_from_this();
  auto sub = services_.sdk()->SubscribeAgentEvents(
      server_ctx, kTimelinePattern, [weak](const Context& c, const pluginsdk::RuntimeEvent& ev) {
        if (auto self = weak.lock()) self->onAgentEvent(c, ev);
      });
  if (!sub) return fail(Wrap(sub.error(), "subscribe to agent timeline"));
  {
    MutexLock g(mu_);
    subscription_ = *sub;
  }
  loop_->tcp = !ep.unix_socket;
  loop_->listener.emplace(loop_->io, *fd);
  waitAccept();
  // A worker for requests from the start: with it, clients are served even
  // if no thread can be started later on (a process limit).
  (void)tasks_.Warm();
  try {
    loop_->thread = std::thread([loop = loop_.get()] { loop->io.run(); });
  } catch (const std::system_error& e) {
    // No thread to serve from (a process limit): the plugin fails to load
    // rather than take clients it cannot answer.
    loop_->listener->release();
    loop_->listener.reset();
    (void)services_.sdk()->UnsubscribeAgentEvents(ctx, *sub);
    return fail(Errorf("start the i/o thread: {}", e.what()));
  }
  (void)services_.sdk()->Log(Context::Background(), "info", "dovrin_code.ready",
                             json::Object{{"socket_path", services_.config().SocketPath}});
  return Ok();
}

void Server::waitAccept() {
  loop_->listener->async_wait(asio::posix::stream_descriptor::wait_read,
                              [this](const boost::system::error_code& ec) {
                                if (!ec) acceptSome();
                              });
}

void Server::acceptSome() {
  if (!loop_->listener || !loop_->listener->is_open()) return;
  const int listen_fd = loop_->listener->native_handle();
  // A burst of clients is taken a share at a time, between other work.
  for (int i = 0; i < 64; ++i) {
    int cfd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (cfd < 0) {
      const int err = errno;
      // One call interrupted, or one client gone before it was taken: the
      // next one may go through at once.
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        waitAccept();
        return;
      }
      if (context().Done()) return;
      (void)retryAccept(err);
      return;
    }
    loop_->backoff = Clock::duration{};
    if (loop_->tcp && !servesPeer(cfd)) {
      ::close(cfd);
      continue;
    }
    auto c = std::make_shared<connection>(this, loop_->io, cfd, limits_);
    {
      MutexLock g(mu_);
      if (closed_) {
        c->close();
        return;
      }
      connections_.insert(c);
    }
    c->start();
  }
  asio::post(loop_->io, [this] { acceptSome(); });
}

bool Server::retryAccept(int err) {
  // Out of descriptors or memory, accept fails until some are given back
  // (clients leaving): the server waits and tries again rather than stop
  // serving for good. Logged once per outage, not once per try; while near
  // the limit accept may fail, succeed once and fail again, and such
  // failures close together count as one outage.
  Loop& l = *loop_;
  if (!acceptMayRecover(err)) {
    logWarn("dovrin_code.accept_failed", json::Object{{"error", ErrnoError("", err).message()}});
    return false;
  }
  const auto now = Clock::now();
  if (!l.last_failure || now - *l.last_failure >= kAcceptOutageGap) {
    logWarn("dovrin_code.accept_failed",
            json::Object{{"error", ErrnoError("", err).message()}, {"retrying", true}});
  }
  l.last_failure = now;
  l.backoff = std::min<Clock::duration>(
      l.backoff == Clock::duration{} ? kAcceptFirstBackoff : l.backoff * 2, kAcceptMaxBackoff);
  l.accept_retry.expires_after(l.backoff);
  l.accept_retry.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) acceptSome();
  });
  return true;
}

bool Server::servesPeer(int fd) {
  // Nothing is read from fd before this passes: a client refused here never
  // has a line served.
  auto peer = tcpPeer(fd);
  if (peer && ownedBy(*peer, ::geteuid())) return true;
  json::Object data;
  if (!peer) {
    data["error"] = peer.error().message();
  } else {
    data["peer"] = addressText(peer->address);
    if (!peer->socket) {
      data["error"] = "no such socket";
    } else if (peer->socket->state != TCP_ESTABLISHED) {
      data["error"] = "not connected";
    } else {
      data["uid"] = peer->socket->owner;
    }
  }
  logRefusal(std::move(data));
  return false;
}

void Server::logRefusal(json::Object data) {
  Loop& l = *loop_;
  const auto now = Clock::now();
  if (now - l.refusal_second >= std::chrono::seconds(1)) {
    l.refusal_second = now;
    l.refusals_logged = 0;
  }
  if (l.refusals_logged < kRefusalLogsPerSecond) {
    ++l.refusals_logged;
    logWarn("dovrin_code.peer_refused", std::move(data));
    return;
  }
  if (l.refusals_unlogged++ > 0) return;  // the summary is due already
  l.refusal_summary.expires_at(l.refusal_second + std::chrono::seconds(1));
  l.refusal_summary.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    const size_t n = std::exchange(loop_->refusals_unlogged, 0);
    logWarn("dovrin_code.peer_refused", json::Object{{"unlogged", n}});
  });
}

void Server::runTask(std::function<void()> fn) { tasks_.Go(std::move(fn)); }

void Server::remove(const std::shared_ptr<connection>& c) {
  MutexLock g(mu_);
  connections_.erase(c);
}

void Server::logWarn(const std::string& event, json::Object data) {
  runTask([sdk = services_.sdk(), event, data = std::move(data)]() mutable {
    (void)sdk->Log(Context::Background(), "warn", event, std::move(data));
  });
}

void Server::Close(const Context& ctx) {
  CancelFunc cancel;
  std::string sub;
  {
    MutexLock g(mu_);
    cancel = cancel_;
    sub.swap(subscription_);
  }
  if (cancel) cancel();
  if (!sub.empty()) (void)services_.sdk()->UnsubscribeAgentEvents(ctx, sub);
  std::set<std::shared_ptr<connection>> conns;
  bool remove_file = false;
  {
    MutexLock g(mu_);
    conns.swap(connections_);
    remove_file = unix_ && !closed_ && !services_.config().SocketPath.empty();
    closed_ = true;
  }
  // The listener is closed on the loop, which alone uses it.
  asio::post(loop_->io, [this] {
    loop_->accept_retry.cancel();
    if (loop_->listener) loop_->listener->close();
  });
  for (const auto& c : conns) c->close();
  if (remove_file) ::unlink(services_.config().SocketPath.c_str());
  // The requests see the closed sockets and the canceled context and end; a
  // handler stuck past the deadline is let go to finish on its own. The loop
  // stops once they are done (it may still hand them work until then), and
  // the pool's workers are joined after it.
  const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
  tasks_.Wait(deadline);
  stopLoop();
  tasks_.Close(deadline);
}

void Server::stopLoop() {
  Loop& l = *loop_;
  MutexLock g(l.stop_mu);
  if (!l.thread.joinable()) return;
  if (l.thread.get_id() == std::this_thread::get_id()) {
    // Only the loop's own handlers run here, and none closes the server:
    // stop, and leave the join to whoever destroys it.
    l.io.stop();
    return;
  }
  // What is still queued (the listener's close among it) runs before the
  // loop ends; handlers left waiting on sockets are dropped with the loop.
  asio::post(l.io, [&l] { l.io.stop(); });
  l.work.reset();
  l.thread.join();
  if (l.listener) l.listener->close();
}

void Server::flushSoon(std::shared_ptr<connection> c) {
  {
    MutexLock g(flush_mu_);
    pending_.push_back(std::move(c));
    if (flushing_) return;
    flushing_ = true;
  }
  asio::post(loop_->io, [this] { flushPending(); });
}

void Server::flushPending() {
  for (;;) {
    std::vector<std::shared_ptr<connection>> batch;
    {
      MutexLock g(flush_mu_);
      if (pending_.empty()) {
        flushing_ = false;
        return;
      }
      batch.swap(pending_);
    }
    for (auto& c : batch) c->pump();
  }
}

void Server::outputQueued(size_t n) {
  const size_t total = queued_.fetch_add(n, std::memory_order_relaxed) + n;
  if (total > kOutputBudget && !shed_asked_.exchange(true)) {
    asio::post(loop_->io, [this] { shedOutput(); });
  }
}

void Server::outputSent(size_t n) {
  if (n > 0) queued_.fetch_sub(n, std::memory_order_relaxed);
}

void Server::shedOutput() {
  shed_asked_.store(false);
  std::vector<std::shared_ptr<connection>> conns;
  {
    MutexLock g(mu_);
    conns.assign(connections_.begin(), connections_.end());
  }
  // Clients that keep reading drain on their own; of those that do not,
  // the one holding the most goes first, until the total fits again.
  while (queued_.load(std::memory_order_relaxed) > kOutputBudget) {
    std::shared_ptr<connection> worst;
    size_t worst_backlog = 0;
    for (const auto& c : conns) {
      if (!c->waitingForClient()) continue;
      const size_t b = c->backlog();
      if (b > worst_backlog) {
        worst = c;
        worst_backlog = b;
      }
    }
    if (!worst) return;
    logWarn(
        "dovrin_code.client_dropped",
        json::Object{{"reason", "output budget"}, {"backlog", static_cast<double>(worst_backlog)}});
    worst->close();
  }
}

void Server::broadcast(const std::string& event, json::Any data) {
  protocol::Response r;
  r.Event = event;
  r.Data = std::move(data);
  std::string text = json::Encode(r);  // encoded once
  text.push_back('\n');
  auto line = std::make_shared<const std::string>(std::move(text));
  std::vector<std::shared_ptr<connection>> conns;
  {
    MutexLock g(mu_);
    conns.assign(connections_.begin(), connections_.end());
  }
  for (const auto& c : conns) c->enqueue(line);
}

void Server::onAgentEvent(const Context&, const pluginsdk::RuntimeEvent& event) {
  if (event.Type != "agent.chain.node.appended") return;
  auto node = nodeFromAgentEvent(event.Data);
  if (!node) return;
  broadcast(protocol::kEventNodeAppended, json::Any::Of(*node));
}

}  // namespace dovrin::bridge
