#include "support/tasks.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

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
    std::unique_lock lk(mu_);
    queue_.push_back(Item{std::move(fn), std::chrono::steady_clock::now()});
    // Each idle worker takes one queued task.
    if (idle_ >= queue_.size()) {
      lk.unlock();
      cv_.notify_one();
      return;
    }
    if (threads_ < kEagerThreads) {
      StartWorkerLocked();
      return;
    }
    if (!watching_) {
      watching_ = true;
      std::thread([this] { Watch(); }).detach();
    }
    watch_cv_.notify_one();
  }

  TaskStats Stats() {
    std::lock_guard g(mu_);
    return {threads_, peak_, idle_};
  }

 private:
  struct Item {
    std::function<void()> fn;
    std::chrono::steady_clock::time_point queued;
  };

  void StartWorkerLocked() {
    ++threads_;
    if (threads_ > peak_) peak_ = threads_;
    std::thread([this] { Work(); }).detach();
  }

  // Adds a worker whenever the oldest queued task has waited too long.
  void Watch() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        watch_cv_.wait(lk);
        continue;
      }
      auto waited = std::chrono::steady_clock::now() - queue_.front().queued;
      if (waited >= kStall && idle_ == 0) {
        StartWorkerLocked();
        watch_cv_.wait_for(lk, kStall);
        continue;
      }
      watch_cv_.wait_for(lk, kStall -
                                 std::min<std::chrono::steady_clock::duration>(waited, kStall) +
                                 std::chrono::milliseconds(1));
    }
  }

  void Work() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        bool got = cv_.wait_for(lk, kIdleExit, [this] { return !queue_.empty(); });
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

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable watch_cv_;
  std::deque<Item> queue_;
  bool watching_ = false;
  size_t threads_ = 0;
  size_t peak_ = 0;
  size_t idle_ = 0;
};

}  // namespace

void Go(std::function<void()> fn) { Runner::Get().Submit(std::move(fn)); }

TaskStats GetTaskStats() { return Runner::Get().Stats(); }

// ---- TaskGroup ----

struct TaskGroup::State {
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;  // guarded by mu
};

namespace {
// The groups whose tasks the calling thread is running now, innermost last
// (a task may run a nested task body inline in tests; usually there is one).
thread_local std::vector<const void*> current_groups;
}  // namespace

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

void TaskGroup::Go(std::function<void()> fn) {
  {
    std::lock_guard g(state_->mu);
    ++state_->running;
  }
  dovrin::Go([state = state_, fn = std::move(fn)]() mutable {
    current_groups.push_back(state.get());
    fn();
    fn = nullptr;  // what the task captured goes before it counts as done
    current_groups.pop_back();
    {
      std::lock_guard g(state->mu);
      --state->running;
    }
    state->cv.notify_all();
  });
}

bool TaskGroup::Wait(std::chrono::steady_clock::time_point deadline) const {
  size_t own = 0;
  for (const void* g : current_groups) own += g == state_.get() ? 1 : 0;
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_until(lk, deadline, [&] { return state_->running <= own; });
}

size_t TaskGroup::Running() const {
  std::lock_guard g(state_->mu);
  return state_->running;
}

}  // namespace dovrin
