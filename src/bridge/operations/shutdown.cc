#include "bridge/operations/shutdown.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

namespace dovrin::bridge {

Status scheduleParentShutdown(const std::function<void(std::function<void()>)>& go,
                              std::chrono::milliseconds delay, std::function<void()> closing) {
  pid_t parent = ::getppid();
  // 1 means the host is gone and the process was adopted by init.
  if (parent <= 1) return Failf("Dovrin parent process is unavailable");
  go([parent, delay, closing = std::move(closing)] {
    std::this_thread::sleep_for(delay);
    if (closing) closing();
    ::kill(parent, SIGTERM);
  });
  return Ok();
}

}  // namespace dovrin::bridge
