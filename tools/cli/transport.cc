/*
 * Connects to the bridge over a Unix or TCP socket, writes requests as JSON lines and sorts what
 * comes back into answers and pushed events. Bytes travel from fill() into the LineSplitter, out
 * of nextBuffered() as parsed lines, and then to the caller or into events_. The reading methods
 * drain buffered lines before they wait on the socket, since a line already taken in would not
 * wake poll. The socket is non-blocking, so waiting is done in poll, bounded by the caller's
 * deadline.
 */
#include "cli/transport.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <thread>

#include "cli/trace_redact.h"
#include "protocol/protocol.h"

namespace dovrin::cli {

// ---- LineSplitter ----

void LineSplitter::Feed(std::string_view bytes) {
  if (overflowed_) return;
  // Drop consumed lines first so the buffer holds at most one partial line.
  if (start_ > 0 && start_ >= buf_.size() / 2) {
    // Waiting until half the buffer is consumed means an erase moves no more bytes than it drops,
    // so many short lines stay cheap. scanned_ counts from start_ and stays valid.
    buf_.erase(0, start_);
    start_ = 0;
  }
  buf_.append(bytes);
}

std::optional<std::string> LineSplitter::Next() {
  if (overflowed_) return std::nullopt;
  // Resumes where the last search ended, so a long line arriving in pieces is not rescanned. After
  // "ab", scanned_ is 2; feeding "c\n" searches from index 2 and returns "abc".
  size_t nl = buf_.find('\n', start_ + scanned_);
  if (nl == std::string::npos) {
    scanned_ = buf_.size() - start_;
    // Catches a line that is too long before its end arrives, which bounds the buffer. Exactly
    // max_line_ bytes still pass.
    if (scanned_ > max_line_) overflowed_ = true;
    return std::nullopt;
  }
  size_t len = nl - start_;
  if (len > max_line_) {
    overflowed_ = true;
    return std::nullopt;
  }
  // The limit was checked with the "\r" counted. The len > 0 test keeps an empty line from looking
  // at the byte before start_, which is not part of it.
  if (len > 0 && buf_[nl - 1] == '\r') --len;
  std::string line = buf_.substr(start_, len);
  start_ = nl + 1;
  scanned_ = 0;
  return line;
}

// Call this only once Next() has returned none: it takes everything left as one line, including
// any "\n" inside. A second call finds the buffer empty and returns none.
std::optional<std::string> LineSplitter::Finish() {
  if (overflowed_) return std::nullopt;
  std::string rest = buf_.substr(start_);
  buf_.clear();
  start_ = scanned_ = 0;
  if (rest.empty()) return std::nullopt;
  if (rest.size() > max_line_) {
    overflowed_ = true;
    return std::nullopt;
  }
  if (rest.back() == '\r') rest.pop_back();
  return rest;
}

// ---- endpoints ----

Result<Endpoint> ParseEndpoint(std::string_view text) {
  Endpoint ep;
  constexpr std::string_view kTCP = "tcp://";
  if (text.substr(0, kTCP.size()) != kTCP) {
    if (text.empty()) return Failf("socket path is empty");
    ep.path = std::string(text);
    return ep;
  }
  ep.tcp = true;
  std::string_view rest = text.substr(kTCP.size());
  // Anything after the authority (a trailing "/") is not part of the address.
  rest = rest.substr(0, rest.find('/'));
  std::string_view host;
  std::string_view port;
  // Brackets keep an IPv6 literal's colons apart from the port's: "[::1]:80" has close at 4, which
  // gives host "::1" and port "80".
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return Failf("bad tcp address {}", Quote(text));
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (after.empty() || after.front() != ':')
      return Failf("tcp address {} has no port", Quote(text));
    port = after.substr(1);
  } else {
    // The last colon separates the port, so an unbracketed "::1:80" also splits into "::1" and
    // "80".
    size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return Failf("tcp address {} has no port", Quote(text));
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return Failf("tcp address {} has no host", Quote(text));
  // Digits only: a service name such as "http" is refused here, although getaddrinfo would accept
  // one.
  if (port.empty() ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Failf("tcp address {} has no valid port", Quote(text));
  }
  ep.host = std::string(host);
  ep.port = std::string(port);
  return ep;
}

// ---- incoming lines ----

Result<Incoming> ParseIncoming(std::string_view line) {
  auto v = json::Parse(line);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Failf("message is not a JSON object");
  protocol::ClientResponse r;
  if (auto st = json::DecodeTaking(std::move(*v), r); !st) return Fail(st.error());
  Incoming in;
  in.id = std::move(r.ID);
  in.event = std::move(r.Event);
  in.result = std::move(r.Result.v);
  in.data = std::move(r.Data.v);
  if (r.Error) in.error = RPCError{std::move(r.Error->Code), std::move(r.Error->Message)};
  return in;
}

// ---- Client ----

int PollMillis(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  // The cast cut off the fraction, so one is added to keep poll from waking before the deadline:
  // 2.4 ms left gives 3. The cap makes a deadline of time_point::max() fit an int.
  return static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
}

namespace {

// Waits for a non-blocking connect to finish.
Status FinishConnect(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int n = poll(&p, 1, PollMillis(deadline));
    // The wait is computed anew from the deadline, so signals do not extend it.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("poll"));
    if (n == 0) return Fail(Wrap(kDeadlineExceeded, "connection timed out"));
    int err = 0;
    socklen_t len = sizeof err;
    // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return Fail(ErrnoError("getsockopt"));
    if (err != 0) return Fail(ErrnoError("", err));
    return Ok();
  }
}

// One connect attempt on a fresh non-blocking socket; returns the socket.
Result<int> ConnectOnce(int family, int type, int proto, const sockaddr* addr, socklen_t addrlen,
                        Clock::time_point deadline) {
  for (;;) {
    int fd = socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
    if (fd < 0) return Fail(ErrnoError("socket"));
    if (connect(fd, addr, addrlen) == 0) return fd;
    int err = errno;
    // A connect interrupted by a signal goes on in the background, so it is awaited like one in
    // progress instead of being called again.
    if (err == EINPROGRESS || err == EINTR) {
      auto st = FinishConnect(fd, deadline);
      if (st) return fd;
      close(fd);
      return Fail(st.error());
    }
    close(fd);
    // A Unix listener with a full backlog refuses at once; try again shortly.
    if (err == EAGAIN && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    return Fail(ErrnoError("", err));
  }
}

Result<int> ConnectUnix(const std::string& path, Clock::time_point deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Leaves room for the terminating zero, which the zeroed addr supplies.
  if (path.size() >= sizeof addr.sun_path) return Failf("socket path is too long");
  memcpy(addr.sun_path, path.data(), path.size());
  return ConnectOnce(AF_UNIX, SOCK_STREAM, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr,
                     deadline);
}

Result<int> ConnectTCP(const Endpoint& ep, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(ep.host.c_str(), ep.port.c_str(), &hints, &list);
  if (rc != 0) return Failf("resolve {}: {}", ep.host, gai_strerror(rc));
  // Stands if the list is empty; otherwise the result is the first success or the last address's
  // failure. All addresses share one deadline.
  Result<int> out = Failf("no address for {}", ep.host);
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    out = ConnectOnce(a->ai_family, a->ai_socktype, a->ai_protocol, a->ai_addr, a->ai_addrlen,
                      deadline);
    if (out) break;
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace

Result<std::unique_ptr<Client>> Client::Dial(const std::string& endpoint, Clock::duration timeout) {
  auto ep = ParseEndpoint(endpoint);
  if (!ep) return Fail(Wrapf(ep.error(), "connect to {}", endpoint));
  Clock::time_point deadline = Clock::now() + timeout;
  auto fd = ep->tcp ? ConnectTCP(*ep, deadline) : ConnectUnix(ep->path, deadline);
  if (!fd) return Fail(Wrapf(fd.error(), "connect to {}", endpoint));
  // The Client takes over the descriptor and closes it in its destructor. The constructor is
  // private, which rules out make_unique.
  return std::unique_ptr<Client>(new Client(*fd, endpoint));
}

Client::~Client() { close(fd_); }

Result<std::string> Client::Send(std::string_view method, const std::optional<json::Value>& params,
                                 Clock::time_point deadline) {
  std::string id = std::to_string(++next_id_);
  protocol::ClientRequest req{id, std::string(method), std::nullopt};
  if (params.has_value()) req.Params = json::RawValue{*params};
  std::string line = json::Encode(req);
  line += '\n';
  if (trace_ != nullptr) {
    *trace_ << "> " << RedactSecrets(std::string_view(line).substr(0, line.size() - 1)) << '\n'
            << std::flush;
  }
  size_t off = 0;
  while (off < line.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the process. A short write continues from off.
    ssize_t n = send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      int r = poll(&p, 1, PollMillis(deadline));
      // The deadline counts only while the socket's buffer is full. A failed poll just leads back
      // to send.
      if (r == 0) return Fail(Wrap(kDeadlineExceeded, "write request"));
      continue;
    }
    return Fail(ErrnoError("write request"));
  }
  return id;
}

// Returns after one successful read, which may hold part of a line or several lines, so callers
// loop between this and nextBuffered().
Status Client::fill(Clock::time_point deadline) {
  if (eof_) return Fail(kEOF);
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int n = poll(&p, 1, PollMillis(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("poll"));
    if (n == 0) return Fail(kDeadlineExceeded);
    char buf[64 * 1024];
    ssize_t got = read(fd_, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got < 0) return Fail(ErrnoError("read"));
    if (got == 0) {
      eof_ = true;
      return Fail(kEOF);
    }
    splitter_.Feed(std::string_view(buf, static_cast<size_t>(got)));
    if (splitter_.overflowed())
      return Failf("line from the bridge exceeds {} bytes", kMaxLineBytes);
    return Ok();
  }
}

std::optional<Incoming> Client::nextBuffered() {
  for (;;) {
    std::optional<std::string> line = splitter_.Next();
    // After end of stream, the unterminated rest counts as a line, but only once the complete ones
    // are used up.
    if (!line && eof_) line = splitter_.Finish();
    if (!line) return std::nullopt;
    if (trace_ != nullptr) *trace_ << "< " << RedactSecrets(*line) << '\n' << std::flush;
    auto in = ParseIncoming(*line);
    if (in) return std::move(*in);
  }
}

Result<Incoming> Client::Call(std::string_view method, const std::optional<json::Value>& params,
                              Clock::time_point deadline) {
  auto id = Send(method, params, deadline);
  if (!id) return Fail(id.error());
  for (;;) {
    while (auto in = nextBuffered()) {
      if (in->IsEvent()) {
        events_.push_back(std::move(*in));
      } else if (in->id == *id || (in->id.empty() && in->error.has_value())) {
        return std::move(*in);
      }
    }
    auto st = fill(deadline);
    if (!st) return Fail(st.error());
  }
}

Result<Incoming> Client::NextEvent(Clock::time_point deadline) {
  for (;;) {
    // Polling first means an event already here is returned even if the deadline has passed.
    auto ev = PollEvent();
    if (!ev) return Fail(ev.error());
    if (ev->has_value()) return std::move(**ev);
    auto st = fill(deadline);
    if (!st) return Fail(st.error());
  }
}

Result<std::optional<Incoming>> Client::PollEvent() {
  for (;;) {
    // Events kept by Call arrived before anything still in the splitter, so they go first to
    // preserve order.
    if (!events_.empty()) {
      Incoming in = std::move(events_.front());
      events_.pop_front();
      return std::optional<Incoming>(std::move(in));
    }
    while (auto in = nextBuffered()) {
      if (in->IsEvent()) return std::optional<Incoming>(std::move(*in));
    }
    if (eof_) return Fail(kEOF);
    // Take in whatever the socket already holds, without waiting.
    auto st = fill(Clock::now() - std::chrono::seconds(1));
    if (!st && st.error().Is(kDeadlineExceeded)) return std::optional<Incoming>();
    if (!st) return Fail(st.error());
  }
}

// Hands out answers as well as events, so it suits requests made with Send; a Call in between
// would discard the answers to those still in flight.
Result<std::optional<Incoming>> Client::PollIncoming() {
  for (;;) {
    if (!events_.empty()) {
      Incoming in = std::move(events_.front());
      events_.pop_front();
      return std::optional<Incoming>(std::move(in));
    }
    if (auto in = nextBuffered()) return std::optional<Incoming>(std::move(*in));
    if (eof_) return Fail(kEOF);
    // A deadline in the past makes poll return at once. The loop repeats while bytes keep coming
    // without completing a line, and ends with none when the socket is empty.
    auto st = fill(Clock::now() - std::chrono::seconds(1));
    if (!st && st.error().Is(kDeadlineExceeded)) return std::optional<Incoming>();
    if (!st) return Fail(st.error());
  }
}

}  // namespace dovrin::cli
