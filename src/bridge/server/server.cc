#include "bridge/server/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "bridge/methods/dispatch.h"
#include "bridge/operations/history.h"
#include "bridge/server/line_reader.h"
#include "bridge/server/peer_owner.h"
#include "bridge/server/request_line.h"
#include "support/memory.h"
#include "support/tasks.h"

namespace dovrin::bridge {

namespace {

constexpr const char* kTimelinePattern = "chain.node.appended";
// How long Close waits for the server's tasks to end.
constexpr auto kCloseWait = std::chrono::seconds(5);
// Waits between tries of an accept that failed for want of resources.
constexpr auto kAcceptFirstBackoff = std::chrono::milliseconds(10);
constexpr auto kAcceptMaxBackoff = std::chrono::seconds(1);
// Accept failures less than this apart belong to one outage, logged once.
constexpr auto kAcceptOutageGap = std::chrono::minutes(1);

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

struct Endpoint {
  bool unix_socket;
  std::string address;
};

Endpoint socketEndpoint(const std::string& path) {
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

Result<int> listenUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return Failf("socket path too long: {}", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoError("socket"));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(ErrnoError("", e));
  }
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

// ---- connection ----

connection::connection(Server* server, int fd, ConnectionLimits limits)
    : server_(server), fd_(fd), limits_(limits) {}

connection::~connection() { ::close(fd_); }

void connection::write(const std::string& id, json::Any result,
                       std::optional<protocol::RPCError> error, const std::string& event,
                       json::Any data) {
  protocol::Response r;
  r.ID = id;
  r.Result = std::move(result);
  r.Error = std::move(error);
  r.Event = event;
  r.Data = std::move(data);
  // One buffer of about the line's size: a large result is not copied into a
  // series of doubling ones.
  auto line = std::make_shared<std::string>();
  line->reserve(r.Result.encoded.size() + r.Data.encoded.size() + id.size() + event.size() + 64);
  json::Writer w(*line);
  json::WriteValue(w, r);
  enqueue(std::move(line));
}

void connection::enqueue(std::shared_ptr<const std::string> line) {
  bool start = false;
  bool overflow = false;
  {
    MutexLock g(mu_);
    if (closed_) return;
    backlog_ += line->size() + 1;
    if (backlog_ > limits_.max_backlog) {
      overflow = true;
    } else {
      queue_.push_back(std::move(line));
      if (!writing_) {
        writing_ = true;
        start = true;
      }
    }
  }
  if (overflow) {
    close();
    return;
  }
  if (start) server_->flushSoon(shared_from_this());
}

connection::SendResult connection::send(std::string_view data, bool may_block, size_t* sent) {
  size_t& off = *sent;
  off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!may_block) return SendResult::kFull;
      // No progress for the whole stall window ends the connection.
      pollfd p{fd_, POLLOUT, 0};
      int rc = ::poll(&p, 1, static_cast<int>(limits_.stall_timeout.count()));
      if (rc == 1 && (p.revents & POLLOUT) != 0) continue;
      return SendResult::kFailed;
    }
    return SendResult::kFailed;
  }
  return SendResult::kDone;
}

connection::SendResult connection::sendLine(const std::string& line, size_t from, bool may_block,
                                            size_t* sent) {
  SendResult r = send(std::string_view(line).substr(std::min(from, line.size())), may_block, sent);
  if (r != SendResult::kDone) return r;
  size_t feed = 0;
  r = send("\n", may_block, &feed);
  *sent += feed;
  return r;
}

void connection::pump(bool may_block) {
  for (;;) {
    // A large line is sent on its own, where it lies, from where an earlier
    // write stopped; smaller ones are coalesced into one write.
    std::shared_ptr<const std::string> alone;
    size_t from = 0;
    std::string batch;
    {
      MutexLock g(mu_);
      if (closed_ || queue_.empty()) {
        writing_ = false;
        bool finish = close_when_drained_ && !closed_;
        g.unlock();
        if (finish) close();
        return;
      }
      if (queue_.front()->size() >= kBatchBytes) {
        alone = queue_.front();
        from = front_sent_;
      } else {
        while (!queue_.empty() && batch.size() < kBatchBytes &&
               queue_.front()->size() < kBatchBytes) {
          batch += *queue_.front();
          batch += '\n';
          queue_.pop_front();
        }
      }
    }
    size_t sent = 0;
    SendResult r = alone ? sendLine(*alone, from, may_block, &sent) : send(batch, may_block, &sent);
    bool large_sent = false;
    {
      MutexLock g(mu_);
      backlog_ -= std::min(backlog_, sent);
      if (alone) {
        // close() may have emptied the queue meanwhile.
        const bool queued = !queue_.empty() && queue_.front() == alone;
        if (r == SendResult::kDone) {
          if (queued) queue_.pop_front();
          front_sent_ = 0;
          large_sent = alone->size() > kLargePayload;
        } else if (r == SendResult::kFull && queued) {
          front_sent_ = from + sent;
        }
      } else if (r == SendResult::kFull && !closed_) {
        // The unsent rest goes back first; its last line feed is added again.
        queue_.push_front(
            std::make_shared<const std::string>(batch.substr(sent, batch.size() - sent - 1)));
      }
    }
    if (large_sent) {
      alone.reset();
      ReturnFreedMemory();
    }
    if (r == SendResult::kFailed) {
      close();
      MutexLock g(mu_);
      writing_ = false;
      return;
    }
    if (r == SendResult::kFull) {
      auto self = shared_from_this();
      server_->tasks_.Go([self] { self->pump(/*may_block=*/true); });
      return;
    }
  }
}

void connection::closeAfterDrain() {
  {
    MutexLock g(mu_);
    if (closed_) return;
    if (writing_ || !queue_.empty()) {
      close_when_drained_ = true;  // the writer closes when it is done
      return;
    }
  }
  close();
}

void connection::close() {
  {
    MutexLock g(mu_);
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    backlog_ = 0;
    front_sent_ = 0;
  }
  // Wakes the reader (and a writer waiting in poll); the descriptor itself is
  // closed when the last task lets go of the connection.
  ::shutdown(fd_, SHUT_RDWR);
}

void connection::serve() {
  LineReader lines(limits_.initial_line_buffer, limits_.max_line);
  auto handle = [&](std::string_view line) {
    auto read = decodeRequestLine(line);
    if (!read) {
      write("", {}, protocol::RPCError{protocol::kInvalidJSON, read.error().message()});
      return;
    }
    const RequestText& req = read->request;
    if (read->params_error) {
      write(req.ID, {},
            protocol::RPCError{protocol::kRequestFailed, read->params_error->message()});
      return;
    }
    auto answer = dispatch(server_->services(), server_->context(), req.Method, req.Params);
    if (answer) {
      write(req.ID, std::move(*answer), std::nullopt);
    } else {
      write(req.ID, {}, std::move(answer.error()));
    }
  };
  // What a large line cost is handed back once it is read and answered and
  // its buffer shrank (its answer may still be queued: the writer hands that
  // back once it is sent).
  bool large = false;
  auto handleLine = [&](std::string_view line) {
    handle(line);
    large = large || line.size() > kLargePayload;
  };
  for (;;) {
    while (auto line = lines.Next()) handleLine(*line);
    std::span<char> space = lines.Space();
    if (large) {
      ReturnFreedMemory();
      large = false;
    }
    if (space.empty()) break;  // line too long: drop the client
    ssize_t n = ::recv(fd_, space.data(), space.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (n <= 0) {
      if (n == 0) {
        if (auto last = lines.Rest()) handleLine(*last);
      }
      break;
    }
    lines.Commit(static_cast<size_t>(n));
  }
  server_->remove(shared_from_this());
  closeAfterDrain();
}

// ---- Server ----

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
                }) {}

Server::~Server() {
  if (wake_fds_[0] >= 0) ::close(wake_fds_[0]);
  if (wake_fds_[1] >= 0) ::close(wake_fds_[1]);
}

Context Server::context() const {
  MutexLock g(mu_);
  return ctx_ ? *ctx_ : Context::Background();
}

Status Server::Start(const Context& ctx) {
  Endpoint ep = socketEndpoint(services_.config().SocketPath);
  if (ep.unix_socket) {
    if (auto st = makeParents(ep.address); !st) return st;
    if (auto st = prepareSocket(ep.address); !st) return st;
  }
  auto fd = ep.unix_socket ? listenUnix(ep.address) : listenTCP(ep.address);
  if (!fd) return Fail(Wrapf(fd.error(), "listen on {}", services_.config().SocketPath));
  if (ep.unix_socket && ::chmod(ep.address.c_str(), 0600) != 0) {
    int e = errno;
    ::close(*fd);
    return Fail(ErrnoError("chmod " + ep.address, e));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(*fd);
    return Fail(ErrnoError("pipe", e));
  }
  auto [server_ctx, cancel] = WithCancel(WithoutCancel(ctx));
  {
    MutexLock g(mu_);
    ctx_ = server_ctx;
    cancel_ = cancel;
    listen_fd_ = *fd;
    wake_fds_[0] = wake[0];
    wake_fds_[1] = wake[1];
    unix_ = ep.unix_socket;
  }
  std::weak_ptr<Server> weak = weak_from_this();
  auto sub = services_.sdk()->SubscribeAgentEvents(
      server_ctx, kTimelinePattern, [weak](const Context& c, const pluginsdk::RuntimeEvent& ev) {
        if (auto self = weak.lock()) self->onAgentEvent(c, ev);
      });
  if (!sub) {
    {
      MutexLock g(mu_);
      listen_fd_ = -1;
    }
    ::close(*fd);
    if (ep.unix_socket) ::unlink(ep.address.c_str());
    cancel();
    return Fail(Wrap(sub.error(), "subscribe to agent timeline"));
  }
  {
    MutexLock g(mu_);
    subscription_ = *sub;
  }
  auto self = shared_from_this();
  int lfd = *fd, wfd = wake[0];
  const bool tcp = !ep.unix_socket;
  tasks_.Go([self, lfd, wfd, tcp] { self->acceptLoop(lfd, wfd, tcp); });
  (void)services_.sdk()->Log(Context::Background(), "info", "dovrin_code.ready",
                             json::Object{{"socket_path", services_.config().SocketPath}});
  return Ok();
}

void Server::acceptLoop(int listen_fd, int wake_fd, bool tcp) {
  // Out of descriptors or memory, accept fails until some are given back
  // (clients leaving): the loop waits and tries again rather than stop
  // serving for good. Logged once per outage, not once per try; while near
  // the limit accept may fail, succeed once and fail again, and such
  // failures close together count as one outage.
  Clock::duration backoff{};
  std::optional<Clock::time_point> last_failure;
  // After a failure with err: whether to go on (having waited a while).
  auto retryAfter = [&](int err) {
    if (!acceptMayRecover(err)) {
      logWarn("dovrin_code.accept_failed", json::Object{{"error", ErrnoError("", err).message()}});
      return false;
    }
    const auto now = Clock::now();
    if (!last_failure || now - *last_failure >= kAcceptOutageGap) {
      logWarn("dovrin_code.accept_failed",
              json::Object{{"error", ErrnoError("", err).message()}, {"retrying", true}});
    }
    last_failure = now;
    backoff = std::min<Clock::duration>(
        backoff == Clock::duration{} ? kAcceptFirstBackoff : backoff * 2, kAcceptMaxBackoff);
    // Close cancels the context, so a closing server does not wait this out.
    return SleepFor(context(), backoff);
  };
  for (;;) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    bool closing = context().Done() || (p[1].revents != 0);
    if (closing) break;
    if (rc < 0) {
      if (retryAfter(errno)) continue;
      break;
    }
    int cfd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (cfd < 0) {
      const int err = errno;
      // One call interrupted, or one client gone before it was taken: the
      // next one may go through at once.
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) continue;
      if (context().Done()) break;
      if (retryAfter(err)) continue;
      break;
    }
    backoff = Clock::duration{};
    if (tcp && !servesPeer(cfd)) {
      ::close(cfd);
      continue;
    }
    auto c = std::make_shared<connection>(this, cfd, limits_);
    {
      MutexLock g(mu_);
      if (closed_) {
        c->close();
        continue;
      }
      connections_.insert(c);
    }
    auto self = shared_from_this();
    tasks_.Go([self, c] { c->serve(); });
  }
  ::close(listen_fd);
}

bool Server::servesPeer(int fd) {
  auto peer = tcpPeer(fd);
  if (peer && peer->owner == ::geteuid()) return true;
  json::Object data;
  if (!peer) {
    data["error"] = peer.error().message();
  } else {
    data["peer"] = addressText(peer->address);
    if (peer->owner) {
      data["uid"] = *peer->owner;
    } else {
      data["error"] = "owner not found";
    }
  }
  logWarn("dovrin_code.peer_refused", std::move(data));
  return false;
}

void Server::remove(const std::shared_ptr<connection>& c) {
  MutexLock g(mu_);
  connections_.erase(c);
}

void Server::logWarn(const std::string& event, json::Object data) {
  (void)services_.sdk()->Log(Context::Background(), "warn", event, std::move(data));
}

Status Server::Close(const Context& ctx) {
  CancelFunc cancel;
  std::string sub;
  int wake = -1;
  {
    MutexLock g(mu_);
    cancel = cancel_;
    sub.swap(subscription_);
    wake = wake_fds_[1];
  }
  if (cancel) cancel();
  if (!sub.empty()) (void)services_.sdk()->UnsubscribeAgentEvents(ctx, sub);
  if (wake >= 0) {
    char b = 1;
    (void)!::write(wake, &b, 1);  // the accept task closes the listener
  }
  std::set<std::shared_ptr<connection>> conns;
  bool remove_file = false;
  {
    MutexLock g(mu_);
    conns.swap(connections_);
    remove_file = unix_ && !closed_ && !services_.config().SocketPath.empty();
    closed_ = true;
  }
  for (const auto& c : conns) c->close();
  if (remove_file) ::unlink(services_.config().SocketPath.c_str());
  // The tasks see the closed sockets and the canceled context and end; a
  // handler stuck past the deadline is left to finish on its own.
  tasks_.Wait(std::chrono::steady_clock::now() + kCloseWait);
  return Ok();
}

void Server::flushSoon(std::shared_ptr<connection> c) {
  bool start = false;
  {
    MutexLock g(flush_mu_);
    pending_.push_back(std::move(c));
    start = !flushing_;
    flushing_ = true;
  }
  if (!start) return;
  if (auto self = weak_from_this().lock()) {
    tasks_.Go([self] { self->flushPending(); });
  } else {
    flushPending();  // not shared (tests): flush here
  }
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
    for (auto& c : batch) c->pump(/*may_block=*/false);
  }
}

void Server::broadcast(const std::string& event, json::Any data) {
  protocol::Response r;
  r.Event = event;
  r.Data = std::move(data);
  auto line = std::make_shared<const std::string>(json::Encode(r));  // encoded once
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
