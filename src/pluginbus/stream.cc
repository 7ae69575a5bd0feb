#include "pluginbus/stream.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/fd_io.h"

namespace dovrin::pluginbus {

FdStream::FdStream(int read_fd, int write_fd, bool owned)
    : read_fd_(read_fd), write_fd_(write_fd), owned_(owned) {}

FdStream::~FdStream() {
  if (!owned_) return;
  ::close(read_fd_);
  if (write_fd_ != read_fd_) ::close(write_fd_);
}

Result<size_t> FdStream::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(read_fd_, buf, n);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) return Fail(kEOF);
    if (errno == EINTR) continue;
    return Fail(ErrnoError("read"));
  }
}

Status FdStream::Write(std::string_view data) {
  if (auto st = WriteAll(write_fd_, data); !st) return Fail(Wrap(st.error(), "write"));
  return Ok();
}

Status FdStream::Close() {
  if (!owned_) return Ok();
  // Shutting the socket down wakes a reader blocked in read; the descriptors
  // themselves stay valid until destruction so no other file can take them.
  ::shutdown(read_fd_, SHUT_RDWR);
  if (write_fd_ != read_fd_) ::shutdown(write_fd_, SHUT_RDWR);
  return Ok();
}

}  // namespace dovrin::pluginbus
