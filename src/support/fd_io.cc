/*
 * Loops over write(2), advancing an offset by the bytes taken; empty data succeeds without a call.
 */
#include "support/fd_io.h"

#include <errno.h>
#include <unistd.h>

namespace dovrin {

Status WriteAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t r = ::write(fd, data.data() + off, data.size() - off);
    if (r > 0) {
      off += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // A return of zero sets no errno, so it needs its own text.
    return Fail(r < 0 ? ErrnoError("") : Error("short write"));
  }
  return Ok();
}

}  // namespace dovrin
