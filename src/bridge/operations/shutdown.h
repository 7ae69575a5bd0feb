// Termination of the host process on a client's request ("daemon.shutdown").
#pragma once

#include <chrono>
#include <functional>

#include "support/error.h"

namespace dovrin::bridge {

// Arranges SIGTERM to the parent process (the host) after `delay`, running
// `closing` first; the waiting runs as a task started with `go`. "Dovrin
// parent process is unavailable" when there is no parent (the process was
// adopted by init).
Status scheduleParentShutdown(const std::function<void(std::function<void()>)>& go,
                              std::chrono::milliseconds delay, std::function<void()> closing);

}  // namespace dovrin::bridge
