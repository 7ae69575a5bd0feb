/*
 * Makes one gathered write and sorts its result into bytes taken, descriptor full, or an errno.
 */
#include "support/output_queue.h"

#include <errno.h>
#include <sys/socket.h>

namespace dovrin {

WriteOutcome WriteGathered(int fd, const iovec* iov, int n, bool socket) {
  ssize_t got;
  do {
    if (socket) {
      msghdr m{};
      m.msg_iov = const_cast<iovec*>(iov);
      m.msg_iovlen = static_cast<size_t>(n);
      // MSG_DONTWAIT keeps this from blocking whatever the socket's mode; writev below has only
      // the descriptor's own O_NONBLOCK.
      got = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      got = ::writev(fd, iov, n);
    }
  } while (got < 0 && errno == EINTR);
  // A short write counts too: 100 of 300 bytes gives written 100, full false.
  if (got >= 0) return {.written = static_cast<size_t>(got)};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {.full = true};
  return {.error = errno};
}

}  // namespace dovrin
