/*
 * Polls a condition until a deadline on the monotonic clock.
 */
#include "kit/wait.h"

#include <thread>

namespace dovrin::testkit {

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
             std::chrono::milliseconds pause) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    // One last look, for a condition met since the call above: a zero timeout calls pred up to
    // twice.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace dovrin::testkit
