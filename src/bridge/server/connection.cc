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

// Lines read on the loop in one turn before other connections get theirs.
constexpr int kLinesPerTurn = 64;
// A "ping" this small is answered on the loop; a larger line (params it
// ignores) is worth a worker rather than a pause of every client.
constexpr size_t kLoopLineMax = 4 * 1024;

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
  enqueue(std::move(line));
}

void connection::enqueue(std::shared_ptr<const std::string> line) {
  const size_t n = line->size() + 1;
  bool start = false;
  bool overflow = false;
  {
    MutexLock g(mu_);
    if (closed_) return;
    // An empty queue takes any line: the per-client limit bounds what piles
    // up behind a client, not the size of one answer.
    if (backlog_ > 0 && backlog_ + n > limits_.max_backlog) {
      overflow = true;
    } else {
      backlog_ += n;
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
  server_->outputQueued(n);
  if (start) server_->flushSoon(shared_from_this());
}

size_t connection::backlog() const {
  MutexLock g(mu_);
  return backlog_;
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

connection::SendResult connection::send(std::string_view data, size_t* sent) {
  size_t& off = *sent;
  off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return SendResult::kFull;
    return SendResult::kFailed;
  }
  return SendResult::kDone;
}

connection::SendResult connection::sendLine(const std::string& line, size_t from, size_t* sent) {
  // from == line.size() + 1 never happens: a line sent whole is popped.
  SendResult r = SendResult::kDone;
  *sent = 0;
  if (from < line.size()) r = send(std::string_view(line).substr(from), sent);
  if (r != SendResult::kDone) return r;
  size_t feed = 0;
  r = send("\n", &feed);
  *sent += feed;
  return r;
}

void connection::pump() {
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
        const bool finish = close_when_drained_ && !closed_;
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
    SendResult r = alone ? sendLine(*alone, from, &sent) : send(batch, &sent);
    if (sent > 0) last_progress_ = std::chrono::steady_clock::now();
    bool large_sent = false;
    size_t released = 0;
    {
      MutexLock g(mu_);
      if (!closed_) {
        released = std::min(backlog_, sent);
        backlog_ -= released;
      }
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
    server_->outputSent(released);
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
      waitWritable();  // writing_ stays set: the wait's end pumps again
      return;
    }
  }
}

void connection::waitWritable() {
  if (write_waiting_) return;
  write_waiting_ = true;
  if (last_progress_ == std::chrono::steady_clock::time_point{}) {
    last_progress_ = std::chrono::steady_clock::now();
  }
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
  stall_timer_.expires_at(last_progress_ + limits_.stall_timeout);
  stall_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    self->stall_armed_ = false;
    if (ec) return;  // canceled: the connection closed
    if (!self->write_waiting_) return;
    // No byte taken for the whole window ends the connection; progress
    // since the timer was set moves the window.
    if (std::chrono::steady_clock::now() - self->last_progress_ >= self->limits_.stall_timeout) {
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
    queue_.clear();
    released = backlog_;
    backlog_ = 0;
    front_sent_ = 0;
  }
  server_->outputSent(released);
  // Wakes the loop's waits on the socket (they see the end and let go); the
  // descriptor itself is closed when the last holder lets go.
  ::shutdown(fd_, SHUT_RDWR);
  asio::post(io_, [self = shared_from_this()] {
    self->stall_timer_.cancel();
    self->server_->remove(self);
  });
}

}  // namespace dovrin::bridge
