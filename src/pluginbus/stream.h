// Byte streams the bus runs over.
//
// Read blocks until at least one byte is available; it returns 0 bytes only
// with an error (kEOF at the orderly end). Write writes everything or fails.
// Close must wake a blocked Read where the stream allows it. A Stream may be
// read by one thread while others write and close it.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "support/error.h"

namespace dovrin::pluginbus {

class Stream {
 public:
  virtual ~Stream() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Status Write(std::string_view data) = 0;
  virtual Status Close() = 0;
  // The descriptors underneath, for an event loop; -1 when there are none.
  virtual int ReadFd() const { return -1; }
  virtual int WriteFd() const { return -1; }
};

// A stream over file descriptors. When `owned`, Close shuts a socket down
// (waking readers) and the descriptors are closed on destruction; when not
// owned (standard input and output), Close does nothing and succeeds.
class FdStream : public Stream {
 public:
  FdStream(int read_fd, int write_fd, bool owned);
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  Result<size_t> Read(char* buf, size_t n) override;
  Status Write(std::string_view data) override;
  Status Close() override;
  int ReadFd() const override { return read_fd_; }
  int WriteFd() const override { return write_fd_; }

 private:
  const int read_fd_;
  const int write_fd_;
  const bool owned_;
};

}  // namespace dovrin::pluginbus
