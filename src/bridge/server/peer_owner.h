// Who is at the other end of a loopback TCP connection.
//
// A Unix socket is kept to its owner by the file's mode; a TCP port is open to
// every local user. So the server serves a TCP client only when the client's
// socket belongs to the user the server runs as. Linux lists every TCP socket
// with its owner in /proc/net/tcp and /proc/net/tcp6: the client's socket is
// the one whose local address is the client's and whose remote address is
// the server's.
//
//   auto peer = tcpPeer(fd);
//   if (!peer || peer->owner != ::geteuid()) refuse(fd);
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace dovrin::bridge {

// The owner of the TCP socket with local address `local` and remote address
// `remote` as listed in `table` (the text of /proc/net/tcp or /proc/net/tcp6,
// header line included); none when no line lists it. IPv4 addresses mapped
// into IPv6 (::ffff:a.b.c.d) match the IPv4 address either way.
std::optional<uid_t> tcpSocketOwner(std::string_view table, const sockaddr_storage& local,
                                    const sockaddr_storage& remote);

// The other end of an accepted TCP connection.
struct TcpPeer {
  sockaddr_storage address{};
  // Who owns its socket; none when /proc lists no socket of this machine
  // with its address (a peer in another network namespace, or one gone).
  std::optional<uid_t> owner;
};

// The peer of the accepted TCP connection fd and its owner, found in
// /proc/net/tcp and /proc/net/tcp6. Fails when the connection's addresses
// cannot be had.
Result<TcpPeer> tcpPeer(int fd);

// "127.0.0.1:5000" or "[::1]:5000", for log lines.
std::string addressText(const sockaddr_storage& addr);

}  // namespace dovrin::bridge
