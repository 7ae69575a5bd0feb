#include "support/tasks.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

#include "support/mutex.h"

namespace dovrin {
namespace {

constexpr auto kIdleExit = std::chrono::seconds(20);
// Up to this many workers are started at once when work arrives; beyond it a
// new worker is added only when queued work has waited kStall, so a flood of
// short tasks is absorbed by the workers there are, while tasks that block
// still cannot starve the queue.
constexpr size_t kEagerThreads = 16;
constexpr auto kStall = std::chrono::milliseconds(5);

class Runner {
 public:
  static Runner& Get() {
    static Runner* r = new Runner();  // never destroyed: workers outlive main
    return *r;
  }

  void Submit(std::function<void()> fn) {
    MutexLock lk(mu_);
    queue_.push_back(Item{std::move(fn), std::chrono::steady_clock::now()});
    // Each idle worker takes one queued task.
    if (idle_ >= queue_.size()) {
      lk.unlock();
      cv_.notify_one();
      return;
    }
    if (threads_ < kEagerThreads && StartWorkerLocked()) return;
    // Past the eager workers, or no thread could be started (a process or
    // memory limit): the task stays queued and the watcher adds a worker
    // when it has waited too long, retrying until a thread starts. Running
    // workers take queued tasks as they finish theirs.
    if (!watching_) watching_ = StartDetachedThread([this] { Watch(); });
    watch_cv_.notify_one();
  }

  TaskStats Stats() {
    MutexLock g(mu_);
    return {threads_, peak_, idle_};
  }

 private:
  struct Item {
    std::function<void()> fn;
    std::chrono::steady_clock::time_point queued;
  };

  bool StartWorkerLocked() DOVRIN_REQUIRES(mu_) {
    if (!StartDetachedThread([this] { Work(); })) return false;
    ++threads_;
    if (threads_ > peak_) peak_ = threads_;
    return true;
  }

  // Adds a worker whenever the oldest queued task has waited too long.
  void Watch() {
    MutexLock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        watch_cv_.wait(lk.native());
        continue;
      }
      auto waited = std::chrono::steady_clock::now() - queue_.front().queued;
      if (waited >= kStall && idle_ == 0) {
        (void)StartWorkerLocked();  // on failure: tried again after kStall
        watch_cv_.wait_for(lk.native(), kStall);
        continue;
      }
      watch_cv_.wait_for(lk.native(),
                         kStall - std::min<std::chrono::steady_clock::duration>(waited, kStall) +
                             std::chrono::milliseconds(1));
    }
  }

  void Work() {
    MutexLock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        bool got = cv_.wait_for(lk.native(), kIdleExit, [this] {
          mu_.AssertHeld();
          return !queue_.empty();
        });
        --idle_;
        if (!got) {
          --threads_;
          return;
        }
      }
      auto fn = std::move(queue_.front().fn);
      queue_.pop_front();
      lk.unlock();
      fn();
      fn = nullptr;  // release captures outside the lock
      lk.lock();
    }
  }

  Mutex mu_;
  std::condition_variable cv_;
  std::condition_variable watch_cv_;
  std::deque<Item> queue_ DOVRIN_GUARDED_BY(mu_);
  bool watching_ DOVRIN_GUARDED_BY(mu_) = false;
  size_t threads_ DOVRIN_GUARDED_BY(mu_) = 0;
  size_t peak_ DOVRIN_GUARDED_BY(mu_) = 0;
  size_t idle_ DOVRIN_GUARDED_BY(mu_) = 0;
};

}  // namespace

bool StartDetachedThread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void Go(std::function<void()> fn) { Runner::Get().Submit(std::move(fn)); }

TaskStats GetTaskStats() { return Runner::Get().Stats(); }

// ---- TaskGroup ----

struct TaskGroup::State {
  Mutex mu;
  std::condition_variable cv;
  size_t running DOVRIN_GUARDED_BY(mu) = 0;
};

namespace {
// The groups whose tasks the calling thread is running now, innermost last
// (a task may run a nested task body inline in tests; usually there is one).
thread_local std::vector<const void*> current_groups;
}  // namespace

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

void TaskGroup::Go(std::function<void()> fn) {
  {
    MutexLock g(state_->mu);
    ++state_->running;
  }
  dovrin::Go([state = state_, fn = std::move(fn)]() mutable {
    current_groups.push_back(state.get());
    fn();
    fn = nullptr;  // what the task captured goes before it counts as done
    current_groups.pop_back();
    {
      MutexLock g(state->mu);
      --state->running;
    }
    state->cv.notify_all();
  });
}

bool TaskGroup::Wait(std::chrono::steady_clock::time_point deadline) const {
  size_t own = 0;
  for (const void* g : current_groups) own += g == state_.get() ? 1 : 0;
  MutexLock lk(state_->mu);
  return state_->cv.wait_until(lk.native(), deadline, [&] {
    state_->mu.AssertHeld();
    return state_->running <= own;
  });
}

size_t TaskGroup::Running() const {
  MutexLock g(state_->mu);
  return state_->running;
}

}  // namespace dovrin
