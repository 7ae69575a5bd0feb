// A loopback TCP server that does not speak HTTP, for tests of clients that
// must cope with such a peer: every connection gets the same fixed bytes (or
// none) once the client has sent its request head, and is then closed.
//
//   RawServer garbage("\x01\x02 not http\r\n\r\n");
//   ASSERT_TRUE(garbage.Start());
//   ... point a client at garbage.BaseURL() ...
//   EXPECT_EQ(garbage.Connections(), 1u);
//
// Thread-safe.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "support/error.h"

namespace dovrin::testkit {

class RawServer {
 public:
  // reply: what each connection is sent; empty closes it without a byte.
  explicit RawServer(std::string reply);
  // Stops serving and waits for the server's thread.
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  // Binds 127.0.0.1 on a free port and starts serving. Call once.
  Status Start();
  int Port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string BaseURL() const;
  // Connections accepted so far.
  size_t Connections() const { return connections_.load(); }

 private:
  void serve();
  const std::string reply_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // a byte on wake_[1] ends serve()
  int port_ = 0;
  std::atomic<size_t> connections_{0};
  std::thread thread_;
};

// A loopback TCP port nothing listens on (bound, then let go): connecting to
// it is refused.
int ClosedPort();

}  // namespace dovrin::testkit
