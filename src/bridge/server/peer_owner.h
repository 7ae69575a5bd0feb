// Who is at the other end of a loopback TCP connection.
//
// A Unix socket is kept to its owner by the file's mode; a TCP port is open to
// every local user. So the server serves a TCP client only when the client's
// socket belongs to the user the server runs as, and only while that socket
// is still connected: a socket closed before the server took the connection
// no longer has an owner to check (the kernel lists what is left of it as
// root's), and is refused.
//
// The client's socket is asked for by its four addresses through the
// kernel's socket diagnostics (a NETLINK_SOCK_DIAG request without a dump):
// the kernel looks it up in its connection table, so the cost is a few
// system calls whatever number of sockets other users hold, and nothing
// waits (the kernel answers within the call that sends the request).
//
//   auto peer = tcpPeer(fd);
//   if (!peer || !ownedBy(*peer, ::geteuid())) refuse(fd);
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace dovrin::bridge {

// One TCP socket as the kernel reports it.
struct TcpSocketState {
  uint8_t state = 0;  // TCP_ESTABLISHED, TCP_FIN_WAIT2, ... (netinet/tcp.h)
  uid_t owner = 0;    // who created it (root for what is left of a closed one)
};

// The TCP socket of this machine whose local address is `local` and whose
// remote address is `remote`; none when there is no such socket. IPv4
// addresses mapped into IPv6 (::ffff:a.b.c.d) are looked up as IPv4 sockets
// first, then as IPv6 ones. Fails when the kernel cannot be asked.
Result<std::optional<TcpSocketState>> tcpSocketState(const sockaddr_storage& local,
                                                     const sockaddr_storage& remote);

// The socket described by the kernel's answer to the diagnostics request
// numbered seq (the bytes of every netlink message it sent back); none when
// the kernel has no such socket. Fails for any other error, an answer to
// another request, or bytes that are no answer.
Result<std::optional<TcpSocketState>> parseSocketDiagAnswer(std::string_view answer, uint32_t seq);

// The other end of an accepted TCP connection.
struct TcpPeer {
  sockaddr_storage address{};
  // Its socket; none when this machine has no socket with its address (a
  // peer in another network namespace).
  std::optional<TcpSocketState> socket;
};

// The peer of the accepted TCP connection fd and its socket. Fails when the
// connection's addresses cannot be had or the kernel cannot be asked.
Result<TcpPeer> tcpPeer(int fd);

// Whether peer is served by a server running as uid: its socket is still
// connected and was made by uid.
bool ownedBy(const TcpPeer& peer, uid_t uid);

// "127.0.0.1:5000" or "[::1]:5000", for log lines.
std::string addressText(const sockaddr_storage& addr);

}  // namespace dovrin::bridge
