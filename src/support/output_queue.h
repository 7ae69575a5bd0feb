// OutputQueue: whole units of output (frames, lines) waiting for a
// non-blocking descriptor, written from the front in gathered writes.
//
// The bus stream and every client socket send output the same way: units
// are appended whole from any thread, one writer (the I/O loop) writes from
// the front as the descriptor takes bytes, several units per write, and the
// owner's policy looks at two numbers: the unwritten bytes (against a budget
// or a backlog limit) and the time bytes last left (for a stall rule). This
// is that shape, once. What happens past the budget, after a stall or on a
// write error stays with the owner: the bus makes senders wait, a client is
// dropped.
//
//   OutputQueue<std::string> q;                    // under the owner's lock
//   q.Push(std::move(frame));
//   iovec iov[64]; int n = q.Gather(iov);          // under the lock
//   WriteOutcome w = WriteGathered(fd, iov, n, socket);   // lock let go
//   q.Consume(w.written);                          // under the lock
//
// Not thread-safe: the owner guards it with its lock. Units never move while
// others are pushed, so the iovecs Gather gives stay valid after the lock is
// let go, as long as only the writer removes units (Consume, Clear).
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace dovrin {

// The bytes of a unit: a string held by the queue, or one shared with other
// queues (an event line sent to every client).
inline std::string_view UnitBytes(const std::string& u) { return u; }
inline std::string_view UnitBytes(const std::shared_ptr<const std::string>& u) { return *u; }

// What one gathered write did: written bytes (0 when the descriptor took
// none), full when it would have blocked, error the errno of a failure
// (0 when none).
struct WriteOutcome {
  size_t written = 0;
  bool full = false;
  int error = 0;
};

// One non-blocking writev of iov[0, n) to fd, sendmsg with MSG_NOSIGNAL when
// fd is a socket (a peer gone is an error, not a signal). Retries EINTR.
WriteOutcome WriteGathered(int fd, const iovec* iov, int n, bool socket);

template <typename Unit>
class OutputQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // progress is the time Progress reports until bytes are first consumed.
  explicit OutputQueue(Clock::time_point progress = Clock::now()) : progress_(progress) {}
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Appends a whole unit; it is written after every unit before it.
  void Push(Unit u) {
    bytes_ += UnitBytes(u).size();
    units_.push_back(std::move(u));
  }

  bool empty() const { return units_.empty(); }
  // Unwritten bytes.
  size_t bytes() const { return bytes_; }
  // When Consume last took bytes (or the time given at construction).
  Clock::time_point progress() const { return progress_; }

  // Fills iov with the unwritten bytes from the front, one entry per unit,
  // at most iov.size() of them; returns how many.
  int Gather(std::span<iovec> iov) const {
    int n = 0;
    for (size_t i = 0; i < units_.size() && static_cast<size_t>(n) < iov.size(); ++i) {
      std::string_view b = UnitBytes(units_[i]).substr(i == 0 ? front_sent_ : 0);
      iov[n++] = {const_cast<char*>(b.data()), b.size()};
    }
    return n;
  }

  // Takes n written bytes off the front (n no more than bytes()) and stamps
  // the progress time when n > 0. Each unit written whole is passed to
  // sent(Unit&&) as it leaves, in order (to look at it, say); without sent
  // they are dropped.
  template <typename Sent>
  void Consume(size_t n, Sent&& sent) {
    if (n == 0) return;
    bytes_ -= n;
    progress_ = Clock::now();
    while (n > 0) {
      size_t left = UnitBytes(units_.front()).size() - front_sent_;
      if (n < left) {
        front_sent_ += n;
        return;
      }
      n -= left;
      front_sent_ = 0;
      Unit u = std::move(units_.front());
      units_.pop_front();
      sent(std::move(u));
    }
  }

  void Consume(size_t n) {
    Consume(n, [](Unit&&) {});
  }

  // Drops every unit; returns the unwritten bytes dropped.
  size_t Clear() {
    size_t dropped = bytes_;
    units_.clear();
    bytes_ = 0;
    front_sent_ = 0;
    return dropped;
  }

 private:
  std::deque<Unit> units_;
  size_t bytes_ = 0;       // unwritten bytes in units_
  size_t front_sent_ = 0;  // bytes of units_.front() already written
  Clock::time_point progress_;
};

}  // namespace dovrin
