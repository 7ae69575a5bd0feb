// Task runner and task groups.
//
// The system starts a task per host request, per delivered event and per
// client connection. Go(fn) runs fn on an idle worker thread, or on a new one
// when none is idle, so a flood of short tasks reuses a few threads while a
// blocked task never holds up the others. Idle workers exit after a while.
//
// Every task has an owner: a TaskGroup that the owner's Close waits for.
//
//   TaskGroup tasks_;                                  // a member of the owner
//   tasks_.Go([conn] { conn->Serve(); });
//   ...
//   tasks_.Wait(std::chrono::steady_clock::now() + 5s);  // in Close
//
// Safe to call from any thread, including from inside a task.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace dovrin {

// Runs fn on the process-wide runner. fn must not throw. When no thread can
// be started (a process or memory limit), fn waits in the queue until a
// running worker is free or a new one can be started; the process goes on.
void Go(std::function<void()> fn);

// Starts a detached thread running body. False when the system refuses a
// thread (std::thread would throw): callers keep working without it.
bool StartDetachedThread(std::function<void()> body);

// Figures of the process-wide runner, for tests and benchmarks.
struct TaskStats {
  size_t threads;       // workers alive now
  size_t peak_threads;  // most workers alive at once
  size_t idle;          // workers waiting for work
};
TaskStats GetTaskStats();

// The tasks one owner started. Go runs a task on the process-wide runner and
// counts it until it returns; Wait lets the owner's Close wait for them.
//
// The count lives in state the tasks share, so a group may be destroyed while
// tasks it could not wait for are still running (they finish on their own).
// Thread-safe.
class TaskGroup {
 public:
  TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn as a task of this group. fn must not throw.
  void Go(std::function<void()> fn);

  // Waits until no task of the group is running, or until deadline. Called
  // from inside one of the group's own tasks, that task is not waited for
  // (it is the caller). True when none was left to wait for.
  bool Wait(std::chrono::steady_clock::time_point deadline) const;

  // Tasks running now (the calling task included).
  size_t Running() const;

 private:
  struct State;
  const std::shared_ptr<State> state_;
};

}  // namespace dovrin
