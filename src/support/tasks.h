// Worker pools: the threads that run work which may block.
//
// The system runs a task per host request, per delivered event and per
// blocking client request. Each owner (the bus runtime, the socket server)
// has a WorkerPool of its own: Go(fn) runs fn on an idle worker of the pool,
// or on a new one when none is idle, so a flood of short tasks reuses a few
// threads while a blocked task never holds up the others. Idle workers end
// after a while, all but the last; the pool joins them. Close waits for the pool's tasks with a
// deadline and joins its workers, so no thread of an owner outlives it.
//
//   WorkerPool tasks_;                                   // a member of the owner
//   tasks_.Go([conn] { conn->Serve(); });
//   ...
//   tasks_.Close(std::chrono::steady_clock::now() + 5s);  // in the owner's Close
//
// Safe to call from any thread, including from inside a task.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace dovrin {

// Starts a thread running body, or nullopt when the system refuses one (a
// process or memory limit, where std::thread would throw).
std::optional<std::thread> StartThread(std::function<void()> body);

// Figures of a pool, for tests and benchmarks.
struct TaskStats {
  size_t threads;       // workers alive now
  size_t peak_threads;  // most workers alive at once
  size_t idle;          // workers waiting for work
};

class WorkerPool {
 public:
  WorkerPool();
  // Closes the pool without waiting: idle workers are joined; a task still
  // running goes on to its end on its own thread, which is then let go.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs fn as a task of the pool. fn must not throw. When no thread can be
  // started, fn waits in the queue until a worker is free or a new one can
  // be started (a log line says so); nothing is lost. After Close, fn is not
  // run and false is returned.
  bool Go(std::function<void()> fn);

  // Starts a worker now if the pool has none, so that a task given later is
  // served even if no thread can be started then. True when one is there.
  bool Warm();

  // Waits until no task of the pool is queued or running, or until deadline.
  // Called from inside one of the pool's own tasks, that task is not waited
  // for (it is the caller). True when none was left to wait for.
  bool Wait(std::chrono::steady_clock::time_point deadline) const;

  // Waits for the pool's tasks until deadline, then refuses new ones, drops
  // what is still queued and joins every worker. A worker whose task is
  // still running past the deadline (stuck in a call that ignores its
  // context) is let go with a log line and ends on its own. Called from a
  // task of the pool, that task's worker is joined by the destructor.
  // True when every task ended in time. Idempotent.
  bool Close(std::chrono::steady_clock::time_point deadline);

  // Tasks queued or running now (the calling task included).
  size_t Running() const;

  TaskStats Stats() const;

 private:
  struct State;
  // Shared with the workers, which may outlive a pool that let them go.
  const std::shared_ptr<State> state_;
};

}  // namespace dovrin
