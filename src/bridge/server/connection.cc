#include "bridge/server/connection.h"

#include <errno.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>

#include "bridge/methods/dispatch.h"
#include "bridge/server/request_line.h"
#include "bridge/server/server.h"
#include "support/memory.h"

namespace dovrin::bridge {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Lines read on the loop in one turn before other connections get theirs.
constexpr int kLinesPerTurn = 64;
// A line this small is read on the loop, to learn whether its method's
// entry has it answered there; a larger one is read on its task, as reading
// it would pause every client.
constexpr size_t kLoopLineMax = 4 * 1024;
// Lines gathered into one write.
constexpr int kMaxIov = 256;

}  // namespace

connection::connection(Server* server, asio::io_context& io, int fd, ConnectionLimits limits)
    : server_(server),
      io_(io),
      fd_(fd),
      limits_(limits),
      sd_(io, fd),
      stall_timer_(io),
      lines_(limits.initial_line_buffer, limits.max_line) {}

connection::~connection() = default;  // sd_ closes the descriptor

void connection::start() { readSome(); }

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
  line->push_back('\n');
  enqueue(std::move(line));
}

void connection::enqueue(std::shared_ptr<const std::string> line) {
  const size_t n = line->size();
  bool start = false;
  bool overflow = false;
  {
    MutexLock g(mu_);
    if (closed_) return;
    // An empty queue takes any line: the per-client limit bounds what piles
    // up behind a client, not the size of one answer.
    const size_t backlog = queue_.bytes();
    if (backlog > 0 && backlog + n > limits_.max_backlog) {
      overflow = true;
    } else {
      queue_.Push(std::move(line));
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
  server_->outputQueued(n);
  if (start) server_->flushSoon(shared_from_this());
}

size_t connection::backlog() const {
  MutexLock g(mu_);
  return closed_ ? 0 : queue_.bytes();
}

Clock::time_point connection::lastProgress() const {
  MutexLock g(mu_);
  const Clock::time_point p = queue_.progress();
  return p == Clock::time_point{} ? first_wait_ : p;
}

// ---- reading ----

void connection::readSome() {
  {
    MutexLock g(mu_);
    if (closed_) return;  // close() has the server forget it
  }
  for (int turn = 0;; ++turn) {
    if (turn == kLinesPerTurn) {
      // Fair to the other connections: go on in a later turn of the loop.
      asio::post(io_, [self = shared_from_this()] { self->readSome(); });
      return;
    }
    if (auto line = lines_.Next()) {
      auto read = readOnLoop(*line);
      if (read && read->has_value() && answeredOnLoop((*read)->request.Method)) {
        answer(*read);
        continue;
      }
      server_->runTask([self = shared_from_this(), l = *line, read = std::move(read)] {
        self->runRequests(l, /*at_end=*/false, read);
      });
      return;
    }
    std::span<char> space = lines_.Space();
    if (large_line_) {
      // The long line's buffer shrank with Space: hand back what it used.
      large_line_ = false;
      ReturnFreedMemory();
    }
    if (space.empty()) {  // line too long: drop the client
      endReading();
      return;
    }
    ssize_t n = ::recv(fd_, space.data(), space.size(), MSG_DONTWAIT);
    if (n > 0) {
      lines_.Commit(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Waiting costs no buffer unless part of a line waits in it.
      lines_.Release();
      sd_.async_wait(asio::posix::stream_descriptor::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& ec) {
                       if (ec) {
                         self->endReading();
                         return;
                       }
                       self->readSome();
                     });
      return;
    }
    if (n == 0) {
      if (auto last = lines_.Rest()) {
        server_->runTask(
            [self = shared_from_this(), l = *last] { self->runRequests(l, /*at_end=*/true); });
        return;
      }
    }
    endReading();
    return;
  }
}

void connection::runRequests(std::string_view first, bool at_end,
                             const std::shared_ptr<const Result<RequestLine>>& first_read) {
  if (first_read) {
    answer(*first_read);
  } else {
    handle(first);
  }
  // Lines that came with it are answered now, in order; the loop does not
  // touch the reader until it is given back.
  if (!at_end) {
    while (auto line = lines_.Next()) handle(*line);
  }
  auto self = shared_from_this();
  asio::post(io_, [self, at_end] {
    if (at_end) {
      self->endReading();
    } else {
      self->readSome();
    }
  });
}

void connection::handle(std::string_view line) {
  if (line.size() > kLargePayload) large_line_ = true;
  answer(decodeRequestLine(line));
}

void connection::answer(const Result<RequestLine>& read) {
  if (!read) {
    write("", {}, protocol::RPCError{protocol::kInvalidJSON, read.error().message()});
    return;
  }
  const RequestText& req = read->request;
  auto result = dispatch(server_->services(), server_->context(), req.Method, req.Params);
  // The request is done with its line (the id is a copy): a large line's
  // buffer goes before the answer is written, so that the two are not held
  // at once. It stays when more bytes wait in it.
  if (large_line_) lines_.Release();
  if (result) {
    write(req.ID, std::move(*result), std::nullopt);
  } else {
    write(req.ID, {}, std::move(result.error()));
  }
}

std::shared_ptr<const Result<RequestLine>> connection::readOnLoop(std::string_view line) {
  // A small line is read here to learn its method; a large one is left to
  // its task (reading it would hold up the loop), and never runs here.
  if (line.size() > kLoopLineMax) return nullptr;
  return std::make_shared<const Result<RequestLine>>(decodeRequestLine(line));
}

void connection::endReading() {
  auto self = shared_from_this();
  server_->remove(self);
  closeAfterDrain();
}

// ---- writing ----

void connection::pump() {
  for (;;) {
    iovec iov[kMaxIov];
    int niov = 0;
    {
      MutexLock g(mu_);
      if (closed_ || queue_.empty()) {
        writing_ = false;
        if (closed_) {
          queue_.Clear();
          return;
        }
        const bool finish = close_when_drained_;
        g.unlock();
        if (finish) close();
        return;
      }
      niov = queue_.Gather(iov);
    }
    const WriteOutcome w = WriteGathered(fd_, iov, niov, /*socket=*/true);
    bool large_sent = false;
    size_t released = 0;
    {
      MutexLock g(mu_);
      // close() left the lines to the loop, and released their bytes itself.
      if (!closed_) released = w.written;
      queue_.Consume(w.written, [&large_sent](std::shared_ptr<const std::string>&& line) {
        if (line->size() > kLargePayload) large_sent = true;
      });
    }
    server_->outputSent(released);
    if (large_sent) ReturnFreedMemory();  // (another client may still hold it)
    if (w.error != 0) {
      close();
      MutexLock g(mu_);
      writing_ = false;
      return;
    }
    if (w.full) {
      waitWritable();  // writing_ stays set: the wait's end pumps again
      return;
    }
  }
}

void connection::waitWritable() {
  if (write_waiting_) return;
  write_waiting_ = true;
  if (first_wait_ == Clock::time_point{}) first_wait_ = Clock::now();
  sd_.async_wait(asio::posix::stream_descriptor::wait_write,
                 [self = shared_from_this()](const boost::system::error_code& ec) {
                   self->write_waiting_ = false;
                   if (ec) {
                     self->close();
                     return;
                   }
                   self->pump();
                 });
  armStallTimer();
}

void connection::armStallTimer() {
  if (stall_armed_) return;
  stall_armed_ = true;
  stall_timer_.expires_at(lastProgress() + limits_.stall_timeout);
  stall_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    self->stall_armed_ = false;
    if (ec) return;  // canceled: the connection closed
    if (!self->write_waiting_) return;
    // No byte taken for the whole window ends the connection; progress
    // since the timer was set moves the window.
    if (Clock::now() - self->lastProgress() >= self->limits_.stall_timeout) {
      self->close();
      return;
    }
    self->armStallTimer();
  });
}

// ---- closing ----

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
  size_t released = 0;
  {
    MutexLock g(mu_);
    if (closed_) return;
    closed_ = true;
    // The loop may be writing the queued lines now: it drops them.
    released = queue_.bytes();
  }
  server_->outputSent(released);
  // Wakes the loop's waits on the socket (they see the end and let go); the
  // descriptor itself is closed when the last holder lets go.
  ::shutdown(fd_, SHUT_RDWR);
  asio::post(io_, [self = shared_from_this()] {
    {
      MutexLock g(self->mu_);
      self->queue_.Clear();
    }
    self->stall_timer_.cancel();
    self->server_->remove(self);
  });
}

}  // namespace dovrin::bridge
