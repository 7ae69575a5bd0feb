// A connected pair of streams for bus tests: `plugin` is the side under test,
// `peer` is the raw other end (file descriptor) the test reads and writes.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "pluginbus/framing.h"
#include "pluginbus/stream.h"

namespace dovrin::pluginbus {

struct SocketPair {
  std::shared_ptr<FdStream> plugin;
  std::shared_ptr<FdStream> peer;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    plugin = std::make_shared<FdStream>(fds[0], fds[0], true);
    peer = std::make_shared<FdStream>(fds[1], fds[1], true);
  }
};

// The 4-byte big-endian length prefix for n.
inline std::string LengthPrefix(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
}

}  // namespace dovrin::pluginbus
