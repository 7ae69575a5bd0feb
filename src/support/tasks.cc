#include "support/tasks.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <string>
#include <system_error>
#include <vector>

#include "support/log.h"
#include "support/mutex.h"

namespace dovrin {
namespace {

using PoolClock = std::chrono::steady_clock;

// An idle worker ends after this long, unless it is the last idle one.
constexpr auto kIdleExit = std::chrono::seconds(20);
// Up to this many workers are started at once when work arrives; beyond it a
// new worker is added only when queued work has waited kStall, so a flood of
// short tasks is absorbed by the workers there are, while tasks that block
// still cannot starve the queue.
constexpr size_t kEagerThreads = 16;
constexpr auto kStall = std::chrono::milliseconds(5);

// The pools whose tasks the calling thread is running now, innermost last (a
// task may run a nested task body inline in tests; usually there is one).
thread_local std::vector<const void*> current_pools;

const Logger& PoolLog() {
  static const Logger* log = new Logger(Logger().With("component", "tasks"));
  return *log;
}

}  // namespace

std::optional<std::thread> StartThread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

struct WorkerPool::State {
  struct Item {
    std::function<void()> fn;
    PoolClock::time_point queued;
  };
  struct Worker {
    std::thread thread;  // moved out or let go when the pool closes
    bool busy = false;   // running a task now
  };
  using Workers = std::list<Worker>;

  Mutex mu;
  std::condition_variable work_cv;   // idle workers wait here
  std::condition_variable watch_cv;  // the stall watcher waits here
  std::condition_variable done_cv;   // Wait waits here
  std::deque<Item> queue DOVRIN_GUARDED_BY(mu);
  Workers workers DOVRIN_GUARDED_BY(mu);  // alive
  Workers ended DOVRIN_GUARDED_BY(mu);    // returned or returning, to be joined
  std::optional<std::thread> watcher DOVRIN_GUARDED_BY(mu);
  size_t pending DOVRIN_GUARDED_BY(mu) = 0;  // queued or running tasks
  size_t waiters DOVRIN_GUARDED_BY(mu) = 0;
  size_t idle DOVRIN_GUARDED_BY(mu) = 0;
  size_t peak DOVRIN_GUARDED_BY(mu) = 0;
  bool closed DOVRIN_GUARDED_BY(mu) = false;
  bool short_of_threads DOVRIN_GUARDED_BY(mu) = false;  // logged once per shortage

  bool StartWorkerLocked(const std::shared_ptr<State>& self) DOVRIN_REQUIRES(mu) {
    if (closed) return false;
    auto me = workers.emplace(workers.end());
    // The worker's first step takes mu, so it sees its handle in place.
    auto thread = StartThread([self, me] { self->Work(me); });
    if (!thread) {
      workers.erase(me);
      if (!short_of_threads) {
        short_of_threads = true;
        PoolLog().Warn("tasks.no_thread", {{"queued", std::to_string(queue.size())},
                                           {"workers", std::to_string(workers.size())}});
      }
      return false;
    }
    me->thread = std::move(*thread);
    short_of_threads = false;
    peak = std::max(peak, workers.size());
    return true;
  }

  // Joinable handles of workers that ended on their own; joined by the caller
  // outside the lock (they are past their last use of the pool).
  std::vector<std::thread> TakeEndedLocked() DOVRIN_REQUIRES(mu) {
    std::vector<std::thread> out;
    for (auto& w : ended) {
      if (w.thread.joinable()) out.push_back(std::move(w.thread));
    }
    ended.clear();
    return out;
  }

  void Work(Workers::iterator me) {
    MutexLock lk(mu);
    for (;;) {
      if (closed) break;
      if (queue.empty()) {
        ++idle;
        bool got = work_cv.wait_for(lk.native(), kIdleExit, [this] {
          mu.AssertHeld();
          return closed || !queue.empty();
        });
        --idle;
        // The last idle worker stays: with it, queued work still finds a
        // thread when none can be started (a process limit).
        if (!got && idle > 0) break;
        continue;
      }
      auto fn = std::move(queue.front().fn);
      queue.pop_front();
      me->busy = true;
      lk.unlock();
      current_pools.push_back(this);
      fn();
      fn = nullptr;  // what the task captured goes before it counts as done
      current_pools.pop_back();
      lk.lock();
      me->busy = false;
      --pending;
      if (waiters > 0) done_cv.notify_all();
    }
    ended.splice(ended.end(), workers, me);
  }

  // Adds a worker whenever the oldest queued task has waited too long.
  void Watch(const std::shared_ptr<State>& self) {
    MutexLock lk(mu);
    while (!closed) {
      if (queue.empty()) {
        watch_cv.wait(lk.native());
        continue;
      }
      auto waited = PoolClock::now() - queue.front().queued;
      if (waited >= kStall && idle == 0) {
        (void)StartWorkerLocked(self);  // on failure: tried again after kStall
        watch_cv.wait_for(lk.native(), kStall);
        continue;
      }
      watch_cv.wait_for(lk.native(), kStall - std::min<PoolClock::duration>(waited, kStall) +
                                         std::chrono::milliseconds(1));
    }
  }

  // Refuses new tasks and collects every handle to join. A worker still
  // running a task is let go; the calling thread's own handle is kept for
  // the destructor unless `final`.
  std::vector<std::thread> StopLocked(bool final, size_t& let_go, std::deque<Item>& dropped)
      DOVRIN_REQUIRES(mu) {
    closed = true;
    dropped.swap(queue);
    pending -= dropped.size();
    std::vector<std::thread> out = TakeEndedLocked();
    const auto self_id = std::this_thread::get_id();
    for (auto& w : workers) {
      if (!w.thread.joinable()) continue;
      if (w.thread.get_id() == self_id) {
        if (final) w.thread.detach();  // the pool goes away inside its own task
        continue;
      }
      if (w.busy) {
        w.thread.detach();
        ++let_go;
        continue;
      }
      out.push_back(std::move(w.thread));
    }
    if (watcher) {
      out.push_back(std::move(*watcher));
      watcher.reset();
    }
    return out;
  }

  // What a stop left: tasks let go while running, and queued ones dropped.
  struct Left {
    size_t running = 0;
    size_t dropped = 0;
  };

  // Stops the pool (StopLocked) and joins its workers.
  Left Stop(bool final) {
    Left left;
    std::deque<Item> dropped;  // destroyed outside the lock
    std::vector<std::thread> join;
    {
      MutexLock g(mu);
      join = StopLocked(final, left.running, dropped);
    }
    work_cv.notify_all();
    watch_cv.notify_all();
    done_cv.notify_all();
    for (auto& t : join) t.join();
    left.dropped = dropped.size();
    return left;
  }
};

WorkerPool::WorkerPool() : state_(std::make_shared<State>()) {}

WorkerPool::~WorkerPool() { (void)state_->Stop(true); }

bool WorkerPool::Go(std::function<void()> fn) {
  State& s = *state_;
  std::vector<std::thread> ended;
  {
    MutexLock lk(s.mu);
    if (s.closed) return false;
    ++s.pending;
    s.queue.push_back(State::Item{std::move(fn), PoolClock::now()});
    if (!s.ended.empty()) ended = s.TakeEndedLocked();
    // Each idle worker takes one queued task.
    if (s.idle >= s.queue.size()) {
      lk.unlock();
      s.work_cv.notify_one();
    } else if (s.workers.size() >= kEagerThreads || !s.StartWorkerLocked(state_)) {
      // Past the eager workers, or no thread could be started: the task
      // stays queued and the watcher adds a worker when it has waited too
      // long, retrying until a thread starts. Running workers take queued
      // tasks as they finish theirs.
      if (!s.watcher) s.watcher = StartThread([self = state_] { self->Watch(self); });
      lk.unlock();
      s.watch_cv.notify_one();
    }
  }
  for (auto& t : ended) t.join();
  return true;
}

bool WorkerPool::Warm() {
  MutexLock g(state_->mu);
  if (!state_->workers.empty()) return true;
  return state_->StartWorkerLocked(state_);
}

bool WorkerPool::Wait(PoolClock::time_point deadline) const {
  size_t own = 0;
  for (const void* p : current_pools) own += p == state_.get() ? 1 : 0;
  State& s = *state_;
  MutexLock lk(s.mu);
  ++s.waiters;
  bool done = s.done_cv.wait_until(lk.native(), deadline, [&] {
    s.mu.AssertHeld();
    return s.pending <= own;
  });
  --s.waiters;
  return done;
}

bool WorkerPool::Close(PoolClock::time_point deadline) {
  const bool in_time = Wait(deadline);
  const State::Left left = state_->Stop(false);
  if (left.running > 0 || left.dropped > 0) {
    PoolLog().Warn("tasks.closed_with_work", {{"running", std::to_string(left.running)},
                                              {"dropped", std::to_string(left.dropped)}});
  }
  return in_time && left.running == 0 && left.dropped == 0;
}

size_t WorkerPool::Running() const {
  MutexLock g(state_->mu);
  return state_->pending;
}

TaskStats WorkerPool::Stats() const {
  MutexLock g(state_->mu);
  return {state_->workers.size(), state_->peak, state_->idle};
}

}  // namespace dovrin
