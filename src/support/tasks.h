// Task runner.
//
// The system starts a task per host request, per delivered event and per
// client connection. Go(fn) runs fn on an idle worker thread, or on a new one
// when none is idle, so a flood of short tasks reuses a few threads while a
// blocked task never holds up the others. Idle workers exit after a while.
//
//   Go([conn] { conn->Serve(); });
//
// Safe to call from any thread, including from inside a task.
#pragma once

#include <cstddef>
#include <functional>

namespace dovrin {

// Runs fn on the process-wide runner. fn must not throw.
void Go(std::function<void()> fn);

// Figures of the process-wide runner, for tests and benchmarks.
struct TaskStats {
  size_t threads;       // workers alive now
  size_t peak_threads;  // most workers alive at once
  size_t idle;          // workers waiting for work
};
TaskStats GetTaskStats();

}  // namespace dovrin
