// The TCP endpoint's owner check for one accepted client (tcpPeer: the
// connection's addresses and one socket-diagnostics lookup of the client's
// socket), with the machine's connection table filling up with other
// sockets: `closed` loopback connections closed by their client first, so
// that each leaves a TIME_WAIT entry behind. Microseconds per check, median
// of runs, before and after; the cost should not grow with the table.
//
// usage: bench_peer_check [closed=15000] [runs=9] [checks=2000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_args.h"
#include "bridge/server/peer_owner.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Pair {
  int client = -1, server = -1;
};

int Listener(sockaddr_in& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 1024) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

Pair Connect(int listener, const sockaddr_in& addr) {
  Pair p;
  p.client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(p.client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  p.server = ::accept(listener, nullptr, nullptr);
  return p;
}

// Median microseconds of one check, over runs of `checks` checks.
double MedianCheckMicros(int server_fd, long runs, long checks) {
  std::vector<double> per_check;
  for (long r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    for (long i = 0; i < checks; ++i) {
      auto peer = dovrin::bridge::tcpPeer(server_fd);
      if (!peer || !dovrin::bridge::ownedBy(*peer, ::geteuid())) {
        std::fprintf(stderr, "the check refused its own client\n");
        std::exit(1);
      }
    }
    per_check.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                        static_cast<double>(checks));
  }
  std::sort(per_check.begin(), per_check.end());
  return per_check[per_check.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  BenchArgs args(argc, argv, "usage: bench_peer_check [closed=15000] [runs=9] [checks=2000]");
  const long closed = args.Number(1, 15000);
  const long runs = args.Number(2, 9, 1);
  const long checks = args.Number(3, 2000, 1);

  sockaddr_in addr{};
  const int listener = Listener(addr);
  const Pair mine = Connect(listener, addr);
  std::printf("table of %-6s  %8.2f us per check\n", "0",
              MedianCheckMicros(mine.server, runs, checks));
  for (long i = 0; i < closed; ++i) {
    Pair p = Connect(listener, addr);
    ::close(p.client);  // the client's side goes to TIME_WAIT
    ::close(p.server);
  }
  std::printf("table of %-6ld  %8.2f us per check\n", closed,
              MedianCheckMicros(mine.server, runs, checks));
  return 0;
}
