#include "pluginbus/frame_loop.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "pluginbus/framing.h"
#include "pluginbus/transport.h"
#include "support/memory.h"
#include "support/mutex.h"
#include "support/output_queue.h"

namespace dovrin::pluginbus {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kReadBufferSize = 65536;
constexpr std::chrono::seconds kKeepBody{1};
constexpr int kMaxIov = 64;                 // frames gathered into one write
constexpr int kReadAheadTurns = 16;         // reads in place before the reactor's turn

}  // namespace

struct FrameLoop::State {
  State(int rfd, int wfd, Logger l) : read_fd(rfd), write_fd(wfd), log(std::move(l)) {}

  const int read_fd;
  const int write_fd;
  const Logger log;
  int read_flags = 0;  // restored when Run returns
  int write_flags = 0;
  bool socket_out = false;  // written with MSG_NOSIGNAL: a peer gone is an error, not a signal

  // One thread runs the loop, and only it starts and completes operations on
  // the descriptors (Send and CloseAfterOutput from other threads post to
  // it): the reactor's per-descriptor locking is not needed, its scheduler's
  // and timers' is kept.
  asio::io_context io{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<asio::posix::stream_descriptor> in;
  std::optional<asio::posix::stream_descriptor> out_own;  // when write_fd != read_fd
  asio::steady_timer linger{io};
  asio::steady_timer close_linger{io};
  asio::steady_timer body_release{io};

  asio::posix::stream_descriptor& out() { return out_own ? *out_own : *in; }

  // ---- input; loop only ----
  const OnEnvelope* on_envelope = nullptr;
  std::vector<char> rbuf = std::vector<char>(kReadBufferSize);
  size_t rpos = 0, rlen = 0;   // unread bytes are rbuf[rpos, rlen)
  // A frame larger than rbuf, read in place. Not zeroed first: every byte
  // is read into it before use.
  std::unique_ptr<char[]> body;
  size_t body_cap = 0;
  size_t body_want = 0;        // its length; 0 when none is being read
  size_t body_have = 0;
  std::optional<Status> input_end;
  bool reading = false;           // a read handler runs
  bool flush_after_read = false;  // it queued output: flush when it ends

  // ---- output ----
  Mutex mu;
  std::condition_variable_any drained;  // queued bytes fell, or the loop stopped
  int drain_waiters DOVRIN_GUARDED_BY(mu) = 0;  // Sends waiting on drained for room
  // Whole frames; its progress time is the stall rule's.
  OutputQueue<std::string> queue DOVRIN_GUARDED_BY(mu);
  bool flush_scheduled DOVRIN_GUARDED_BY(mu) = false;
  bool stopped DOVRIN_GUARDED_BY(mu) = false;  // Run returned: Send writes in place
  bool broken DOVRIN_GUARDED_BY(mu) = false;   // output failed or frames were given up
  bool running DOVRIN_GUARDED_BY(mu) = false;  // Run has started
  std::function<void()> closer DOVRIN_GUARDED_BY(mu);  // runs once the queue is written
  Mutex direct_mu;  // one in-place write at a time, once stopped

  // ---- input ----

  // Where the next bytes read go: the rest of a large frame's body, or rbuf.
  std::pair<char*, size_t> readPlace() {
    if (body_want > 0) return {body.get() + body_have, body_want - body_have};
    if (rpos > 0 && rpos == rlen) rpos = rlen = 0;
    return {rbuf.data() + rlen, rbuf.size() - rlen};
  }

  // The reading policy, whole: after the answers to what one read gave have
  // left (in one write), the loop reads again at once, in place, up to
  // kReadAheadTurns times in a row, and a read that finds nothing hands it
  // back to the reactor, which tries the read at once too and waits for
  // readiness only when nothing is there (async_read_some).
  void waitReadable() {
    auto [dst, room] = readPlace();
    in->async_read_some(asio::buffer(dst, room), [this](boost::system::error_code ec, size_t n) {
      if (ec == asio::error::operation_aborted) return;  // the loop is stopping
      serve(ec, n);
    });
  }

  void serve(boost::system::error_code ec, size_t n) {
    for (int turn = 1;; ++turn) {
      reading = true;
      const bool more = took(ec, n);
      reading = false;
      if (flush_after_read) {
        flush_after_read = false;
        flush();
      }
      if (!more) return;
      // (A host that answers at once has sent its next frame by now; other
      // work waits for at most kReadAheadTurns reads.)
      if (turn >= kReadAheadTurns || !readAhead(ec, n)) break;
    }
    waitReadable();
  }

  // One read in place: true when it gave bytes, an error or the end (ec, n
  // as async_read_some gives them); false when nothing was there.
  bool readAhead(boost::system::error_code& ec, size_t& n) {
    auto [dst, room] = readPlace();
    ssize_t got;
    do {
      got = ::read(read_fd, dst, room);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    ec = got < 0 ? boost::system::error_code(errno, boost::system::system_category())
                 : boost::system::error_code();
    n = got < 0 ? 0 : static_cast<size_t>(got);
    return true;
  }

  // Takes n bytes read into the place waitReadable gave. False when the
  // input ended.
  bool took(boost::system::error_code ec, size_t n) {
    if (ec == asio::error::eof || (!ec && n == 0)) {  // (a read ahead gives 0 at the end)
      bool between = body_want == 0 && rpos == rlen;
      endInput(Fail(between ? kEOF : kUnexpectedEOF));
      return false;
    }
    if (ec) {
      endInput(Failf("read: {}", ec.message()));
      return false;
    }
    if (body_want > 0) {
      body_have += n;
      if (body_have < body_want) return true;
      body_want = 0;
      if (!deliver(std::string_view(body.get(), body_have))) return false;
      if (body_cap > kKeptBodyBytes) releaseBodySoon();
      return true;
    }
    rlen += n;
    return cutFrames();
  }

  // A large body is kept while large frames follow one another (fresh
  // memory of that size costs more to map than to read), and let go after a
  // second without one, or as soon as a small frame ends the series. It is
  // the loop's only reuse of memory: the envelope it hands on owns what it
  // holds.
  void releaseBodySoon() {
    body_release.expires_after(kKeepBody);
    body_release.async_wait([this](boost::system::error_code ec) {
      if (ec || body_want > 0) return;
      releaseBody();
    });
  }

  void releaseBody() {
    body.reset();
    body_cap = 0;
  }

  // Delivers every whole frame in rbuf; starts an in-place body read for a
  // frame larger than rbuf. False when the input ended.
  bool cutFrames() {
    while (rlen - rpos >= 4) {
      uint32_t n = FrameLength(rbuf.data() + rpos);
      if (n == 0 || n > kMaxFrameBytes) {
        endInput(Failf("invalid frame length {}", n));
        return false;
      }
      size_t have = rlen - rpos - 4;
      if (have >= n) {
        if (body_cap > 0) releaseBody();  // the large frames are over
        const char* at = rbuf.data() + rpos + 4;
        rpos += 4 + n;
        if (!deliver(std::string_view(at, n))) return false;
        continue;
      }
      if (4 + size_t{n} > rbuf.size()) {
        if (body_cap < n) {
          body.reset();  // the old one goes first, so two never coexist
          body.reset(new char[n]);
          body_cap = n;
          if (n > kLargePayload) AdviseHugePages(body.get(), n);
        }
        std::memcpy(body.get(), rbuf.data() + rpos + 4, have);
        body_want = n;
        body_have = have;
        rpos = rlen = 0;
        return true;
      }
      break;
    }
    if (rpos > 0) {  // keep the partial frame at the front
      std::memmove(rbuf.data(), rbuf.data() + rpos, rlen - rpos);
      rlen -= rpos;
      rpos = 0;
    }
    return true;
  }

  bool deliver(std::string_view text) {
    Envelope env;
    if (auto st = DecodeEnvelope(text, env); !st) {
      endInput(Fail(st.error()));
      return false;
    }
    (*on_envelope)(std::move(env), text);
    return true;
  }

  // The input is over: the loop stops once the output queued by now has been
  // written, or after kLinger.
  void endInput(Status why) {
    input_end = std::move(why);
    {
      MutexLock g(mu);
      if (queue.empty() || broken) return stopLocked();
    }
    linger.expires_after(kLinger);
    linger.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      MutexLock g(mu);
      if (!queue.empty()) {
        log.Warn("pluginbus.output_abandoned", {{"bytes", std::to_string(queue.bytes())}});
        broken = true;
      }
      stopLocked();
    });
  }

  void stopLocked() DOVRIN_REQUIRES(mu) {
    if (stopped) return;
    stopped = true;
    work.reset();
    io.stop();
    drained.notify_all();
  }

  // ---- output ----

  void flush() {
    iovec iov[kMaxIov];
    int niov = 0;
    {
      MutexLock g(mu);
      // Only the loop removes queued frames: they are written after the
      // lock is let go.
      niov = queue.Gather(iov);
      if (niov == 0) {
        flush_scheduled = false;
        return;
      }
    }
    const WriteOutcome w = WriteGathered(write_fd, iov, niov, socket_out);
    if (w.error != 0) {
      Error err = Wrap(ErrnoError("write", w.error), "pluginbus");
      std::function<void()> close;
      {
        MutexLock g(mu);
        log.Debug("conn.write_error", {{"err", err.message()}});
        broken = true;
        flush_scheduled = false;
        drained.notify_all();
        if (input_end) stopLocked();
        close = std::exchange(closer, nullptr);
      }
      if (close) close();
      return;
    }
    std::function<void()> close;
    {
      MutexLock g(mu);
      consumeLocked(w.written);  // (progress is then now)
      if (!queue.empty()) {
        if (w.full) {  // the host is not reading: write when it does
          out().async_wait(asio::posix::descriptor_base::wait_write,
                           [this](boost::system::error_code ec) {
                             if (!ec) flush();
                           });
        } else {
          asio::post(io, [this] { flush(); });  // more was queued, or the pipe took part
        }
        return;
      }
      flush_scheduled = false;
      if (input_end) stopLocked();
      close = std::exchange(closer, nullptr);
    }
    if (close) close();
  }

  void consumeLocked(size_t n) DOVRIN_REQUIRES(mu) {
    if (n == 0) return;
    queue.Consume(n);
    if (drain_waiters > 0) drained.notify_all();
  }

  // Once the loop has stopped: a blocking write, bounded by kBusStall without
  // progress.
  Status writeInPlace(std::string_view data) {
    MutexLock g(direct_mu);
    size_t off = 0;
    auto last = Clock::now();
    while (off < data.size()) {
      ssize_t n = socket_out ? ::send(write_fd, data.data() + off, data.size() - off, MSG_NOSIGNAL)
                             : ::write(write_fd, data.data() + off, data.size() - off);
      if (n > 0) {
        off += static_cast<size_t>(n);
        last = Clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return Fail(Wrap(ErrnoError("write"), "pluginbus"));
      }
      auto left = kBusStall - (Clock::now() - last);
      if (left <= Clock::duration::zero()) return Failf("pluginbus: the host read nothing for {}s", kBusStall.count());
      pollfd p{write_fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1);
    }
    return Ok();
  }
};

std::unique_ptr<FrameLoop> FrameLoop::Open(int read_fd, int write_fd, Logger log) {
  if (read_fd < 0 || write_fd < 0) return nullptr;
  auto s = std::make_unique<State>(read_fd, write_fd, std::move(log));
  s->read_flags = ::fcntl(read_fd, F_GETFL);
  s->write_flags = ::fcntl(write_fd, F_GETFL);
  if (s->read_flags < 0 || s->write_flags < 0) return nullptr;
  struct stat st {};
  s->socket_out = ::fstat(write_fd, &st) == 0 && S_ISSOCK(st.st_mode);
  boost::system::error_code ec;
  s->in.emplace(s->io);
  s->in->assign(read_fd, ec);
  if (!ec && write_fd != read_fd) {
    s->out_own.emplace(s->io);
    s->out_own->assign(write_fd, ec);
  }
  // Descriptors the kernel cannot watch (regular files) are served blocking.
  if (!ec) {
    int probe = ::fcntl(read_fd, F_SETFL, s->read_flags | O_NONBLOCK);
    if (probe == 0 && write_fd != read_fd) probe = ::fcntl(write_fd, F_SETFL, s->write_flags | O_NONBLOCK);
    if (probe != 0) ec = boost::system::error_code(errno, boost::system::system_category());
  }
  if (ec) {
    if (s->in && s->in->is_open()) (void)s->in->release();
    if (s->out_own && s->out_own->is_open()) (void)s->out_own->release();
    ::fcntl(read_fd, F_SETFL, s->read_flags);
    ::fcntl(write_fd, F_SETFL, s->write_flags);
    return nullptr;
  }
  return std::unique_ptr<FrameLoop>(new FrameLoop(std::move(s)));
}

FrameLoop::FrameLoop(std::unique_ptr<State> s) : s_(std::move(s)) {}

FrameLoop::~FrameLoop() {
  // A close still waiting for output that no loop ever wrote.
  std::function<void()> late;
  {
    MutexLock g(s_->mu);
    late = std::exchange(s_->closer, nullptr);
  }
  if (late) late();
  // The descriptors belong to the caller.
  if (s_->in && s_->in->is_open()) (void)s_->in->release();
  if (s_->out_own && s_->out_own->is_open()) (void)s_->out_own->release();
}

Status FrameLoop::Run(const OnEnvelope& on_envelope) {
  State& s = *s_;
  s.on_envelope = &on_envelope;
  s.work.emplace(s.io.get_executor());
  {
    MutexLock g(s.mu);
    s.running = true;
  }
  s.waitReadable();
  s.io.run();  // frames queued before Run were posted and are written now
  // Whatever stopped the loop, the input is over and no handler runs again.
  boost::system::error_code ignored;
  s.in->cancel(ignored);
  if (s.out_own) s.out_own->cancel(ignored);
  std::function<void()> close;
  {
    MutexLock g(s.mu);
    if (!s.stopped) s.stopLocked();
    if (!s.queue.empty()) s.broken = true;
    close = std::exchange(s.closer, nullptr);
  }
  if (close) close();
  ::fcntl(s.read_fd, F_SETFL, s.read_flags);
  if (s.write_fd != s.read_fd) ::fcntl(s.write_fd, F_SETFL, s.write_flags);
  return s.input_end ? *s.input_end : Fail(kEOF);
}

void FrameLoop::CloseAfterOutput(std::function<void()> close) {
  State& s = *s_;
  {
    MutexLock g(s.mu);
    // Frames queued before Run are written once it starts: closing waits
    // for them as for any (Run, or at the latest the destructor, runs it).
    if (!s.stopped && !s.broken && !s.queue.empty()) {
      // A second close waits with the first: both run once the queue is out.
      if (s.closer) {
        s.closer = [first = std::move(s.closer), second = std::move(close)] {
          first();
          second();
        };
      } else {
        s.closer = std::move(close);
      }
      asio::post(s.io, [&s] {
        s.close_linger.expires_after(kLinger);
        s.close_linger.async_wait([&s](boost::system::error_code ec) {
          if (ec) return;
          std::function<void()> late;
          {
            MutexLock g(s.mu);
            late = std::exchange(s.closer, nullptr);
          }
          if (late) late();
        });
      });
      return;
    }
  }
  close();
}

Status FrameLoop::Send(std::string frame) {
  State& s = *s_;
  {
    MutexLock lk(s.mu);
    if (!s.io.get_executor().running_in_this_thread()) {
      // The host is behind: wait for it to read, as a blocking write would,
      // but give up when it reads nothing for kBusStall.
      while (s.queue.bytes() > kBusOutputBudget && !s.stopped && !s.broken) {
        auto since = s.queue.progress();
        ++s.drain_waiters;
        bool moved = s.drained.wait_until(lk.native(), since + kBusStall, [&] {
          s.mu.AssertHeld();
          return s.queue.bytes() <= kBusOutputBudget || s.stopped || s.broken ||
                 s.queue.progress() != since;
        });
        --s.drain_waiters;
        if (!moved) return Failf("pluginbus: the host read nothing for {}s", kBusStall.count());
      }
    }
    if (s.broken) return Fail(kClosed);
    if (!s.stopped) {
      s.queue.Push(std::move(frame));
      if (s.io.get_executor().running_in_this_thread() && s.reading) {  // reading is the loop's own
        s.flush_after_read = true;  // no post: the read handler flushes as it ends
      } else if (!s.flush_scheduled) {
        s.flush_scheduled = true;
        asio::post(s.io, [&s] { s.flush(); });
      }
      return Ok();
    }
  }
  auto st = s.writeInPlace(frame);
  if (!st) {
    MutexLock g(s.mu);
    s.broken = true;
  }
  return st;
}

}  // namespace dovrin::pluginbus
