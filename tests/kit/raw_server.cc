#include "kit/raw_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace dovrin::testkit {

namespace {

// Binds a loopback TCP socket on a free port; the descriptor and the port.
std::pair<int, int> BindLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, 0};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return {-1, 0};
  }
  return {fd, ntohs(a.sin_port)};
}

// Reads what the client sends until the end of an HTTP request head, the end
// of its stream, or a second without a byte, so that closing afterwards does
// not reset a request still being written.
void DrainRequestHead(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

RawServer::RawServer(std::string reply) : reply_(std::move(reply)) {}

RawServer::~RawServer() {
  if (wake_[1] >= 0) {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

Status RawServer::Start() {
  auto [fd, port] = BindLoopback();
  if (fd < 0 || ::listen(fd, 16) != 0) {
    if (fd >= 0) ::close(fd);
    return Failf("raw server: cannot listen on 127.0.0.1");
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(fd);
    return Failf("raw server: cannot make a pipe");
  }
  listen_fd_ = fd;
  port_ = port;
  thread_ = std::thread([this] { serve(); });
  return Ok();
}

std::string RawServer::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RawServer::serve() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ++connections_;
    DrainRequestHead(c);
    size_t off = 0;
    while (off < reply_.size()) {
      ssize_t n = ::send(c, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(c);
  }
}

int ClosedPort() {
  auto [fd, port] = BindLoopback();
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace dovrin::testkit
