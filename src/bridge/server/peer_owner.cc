#include "bridge/server/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace dovrin::bridge {

namespace {

// An address reduced to what identifies it: 16 bytes of IPv6 (IPv4 as
// ::ffff:a.b.c.d, so both spellings of an IPv4 peer read the same) and a port.
struct Endpoint {
  std::array<unsigned char, 16> ip{};
  uint16_t port = 0;
};

std::array<unsigned char, 16> mappedIPv4(const in_addr& a) {
  std::array<unsigned char, 16> ip{};
  ip[10] = ip[11] = 0xff;
  std::memcpy(ip.data() + 12, &a, 4);
  return ip;
}

std::optional<Endpoint> endpointOf(const sockaddr_storage& addr) {
  Endpoint e;
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    e.ip = mappedIPv4(in.sin_addr);
    e.port = ntohs(in.sin_port);
    return e;
  }
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    std::memcpy(e.ip.data(), &in6.sin6_addr, 16);
    e.port = ntohs(in6.sin6_port);
    return e;
  }
  return std::nullopt;
}

// Where an address is looked up: an IPv4 address (plain or mapped into IPv6)
// as an AF_INET socket's, anything else as an AF_INET6 socket's.
struct DiagAddress {
  uint8_t family = AF_INET6;
  std::array<unsigned char, 16> ip{};  // an IPv4 address in the first 4 bytes
  uint16_t port = 0;
};

bool isMappedIPv4(const Endpoint& e) {
  static constexpr std::array<unsigned char, 12> kPrefix = {0, 0, 0, 0, 0,    0,
                                                            0, 0, 0, 0, 0xff, 0xff};
  return std::equal(kPrefix.begin(), kPrefix.end(), e.ip.begin());
}

DiagAddress asIPv4(const Endpoint& e) {
  DiagAddress d;
  d.family = AF_INET;
  std::memcpy(d.ip.data(), e.ip.data() + 12, 4);
  d.port = e.port;
  return d;
}

DiagAddress asIPv6(const Endpoint& e) { return DiagAddress{AF_INET6, e.ip, e.port}; }

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

DiagRequest diagRequest(const DiagAddress& local, const DiagAddress& remote, uint32_t seq) {
  DiagRequest req{};
  req.header.nlmsg_len = sizeof req;
  req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // No NLM_F_DUMP: the kernel looks up the one socket with these addresses
  // instead of walking every socket of the machine.
  req.header.nlmsg_flags = NLM_F_REQUEST;
  req.header.nlmsg_seq = seq;
  req.body.sdiag_family = local.family;
  req.body.sdiag_protocol = IPPROTO_TCP;
  // Any state: the answer says which one it is, and the caller decides.
  req.body.idiag_states = ~0u;
  req.body.id.idiag_sport = htons(local.port);
  req.body.id.idiag_dport = htons(remote.port);
  const size_t n = local.family == AF_INET ? 4 : 16;
  std::memcpy(req.body.id.idiag_src, local.ip.data(), n);
  std::memcpy(req.body.id.idiag_dst, remote.ip.data(), n);
  req.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return req;
}

std::atomic<uint32_t> next_seq{1};

Result<std::optional<TcpSocketState>> askKernel(const DiagAddress& local,
                                                const DiagAddress& remote) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Fail(ErrnoError("socket diagnostics: socket"));
  const uint32_t seq = next_seq.fetch_add(1, std::memory_order_relaxed);
  const DiagRequest req = diagRequest(local, remote, seq);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof req)) {
    const int err = errno;
    ::close(fd);
    return Fail(ErrnoError("socket diagnostics: send", err));
  }
  alignas(nlmsghdr) char buf[8192];
  // The kernel answers while the request is sent (its handler runs in the
  // sender's call), so the answer is queued by now: nothing here waits, and
  // an answer missing now is never coming.
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  const int err = errno;
  ::close(fd);
  if (n < 0) return Fail(ErrnoError("socket diagnostics: receive", err));
  return parseSocketDiagAnswer(std::string_view(buf, static_cast<size_t>(n)), seq);
}

}  // namespace

Result<std::optional<TcpSocketState>> parseSocketDiagAnswer(std::string_view answer, uint32_t seq) {
  // Each message is a header and its body, padded to NLMSG_ALIGNTO; read by
  // copying, as the bytes need not be aligned.
  while (answer.size() >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, answer.data(), sizeof h);
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > answer.size()) {
      return Failf("socket diagnostics: message of {} bytes in an answer of {}", h.nlmsg_len,
                   answer.size());
    }
    const std::string_view body = answer.substr(NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
    answer.remove_prefix(std::min<size_t>(NLMSG_ALIGN(h.nlmsg_len), answer.size()));
    if (h.nlmsg_seq != seq) continue;
    if (h.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr e{};
      if (body.size() < sizeof e.error) return Failf("socket diagnostics: short error message");
      std::memcpy(&e.error, body.data(), sizeof e.error);
      if (e.error == 0) continue;  // an acknowledgement
      if (e.error == -ENOENT) return std::optional<TcpSocketState>();
      return Fail(ErrnoError("socket diagnostics", -e.error));
    }
    if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      inet_diag_msg m{};
      if (body.size() < sizeof m) return Failf("socket diagnostics: short socket message");
      std::memcpy(&m, body.data(), sizeof m);
      return std::optional<TcpSocketState>(TcpSocketState{m.idiag_state, m.idiag_uid});
    }
  }
  return Failf("socket diagnostics: no answer");
}

Result<std::optional<TcpSocketState>> tcpSocketState(const sockaddr_storage& local,
                                                     const sockaddr_storage& remote) {
  auto l = endpointOf(local);
  auto r = endpointOf(remote);
  if (!l || !r) return Failf("socket diagnostics: not an internet address");
  // An IPv4 client of a dual-stack listener has an AF_INET socket, though
  // the listener sees it as ::ffff:a.b.c.d; an AF_INET6 socket may connect
  // to a mapped address too.
  if (isMappedIPv4(*l) && isMappedIPv4(*r)) {
    auto v4 = askKernel(asIPv4(*l), asIPv4(*r));
    if (!v4 || *v4) return v4;
  }
  return askKernel(asIPv6(*l), asIPv6(*r));
}

Result<TcpPeer> tcpPeer(int fd) {
  TcpPeer peer;
  sockaddr_storage ours{};
  socklen_t len = sizeof ours;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &len) != 0) {
    return Fail(ErrnoError("getsockname"));
  }
  len = sizeof peer.address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer.address), &len) != 0) {
    return Fail(ErrnoError("getpeername"));
  }
  // The client's socket: its local address is the peer's, its remote ours.
  auto socket = tcpSocketState(peer.address, ours);
  if (!socket) return Fail(socket.error());
  peer.socket = *socket;
  return peer;
}

bool ownedBy(const TcpPeer& peer, uid_t uid) {
  return peer.socket && peer.socket->state == TCP_ESTABLISHED && peer.socket->owner == uid;
}

std::string addressText(const sockaddr_storage& addr) {
  char buf[INET6_ADDRSTRLEN] = "?";
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in.sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6.sin6_port));
  }
  return "?";
}

}  // namespace dovrin::bridge
