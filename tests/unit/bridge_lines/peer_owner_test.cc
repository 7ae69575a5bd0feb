/*
 * Checks how the peer of a TCP connection is traced to the user who owns its socket, first on
 * hand-made netlink answers and then against the running kernel. The parser cases build their
 * bytes with Message and its two wrappers, so they need no sockets. The live test has Connect fill
 * a Loopback and asks about the accepted end, before and after the client end closes. Both parts
 * tell three results apart: a socket with state and owner, no socket, and an error.
 */
#include "bridge/server/peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace dovrin::bridge {
namespace {

// A colon in ip selects IPv6. The port is given in host order, and a malformed ip fails the test
// but still returns an address.
sockaddr_storage Addr(const std::string& ip, uint16_t port) {
  sockaddr_storage s{};
  if (ip.find(':') == std::string::npos) {
    auto& in = reinterpret_cast<sockaddr_in&>(s);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &in.sin_addr), 1) << ip;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(s);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET6, ip.c_str(), &in6.sin6_addr), 1) << ip;
  }
  return s;
}

// One netlink message: a header (type, sequence number) and its body.
std::string Message(uint16_t type, uint32_t seq, const void* body, size_t size) {
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(size));
  h.nlmsg_type = type;
  h.nlmsg_seq = seq;
  // The length in the header leaves out the padding, while the string includes it, so messages
  // joined with + each start on the alignment netlink expects.
  std::string out(NLMSG_SPACE(size), '\0');
  std::memcpy(out.data(), &h, sizeof h);
  std::memcpy(out.data() + NLMSG_HDRLEN, body, size);
  return out;
}

std::string SocketMessage(uint32_t seq, uint8_t state, uid_t uid) {
  inet_diag_msg m{};
  m.idiag_family = AF_INET;
  m.idiag_state = state;
  m.idiag_uid = uid;
  return Message(SOCK_DIAG_BY_FAMILY, seq, &m, sizeof m);
}

// The error is a negative errno as the kernel sends it; 0 makes the message an acknowledgement.
std::string ErrorMessage(uint32_t seq, int error) {
  nlmsgerr e{};
  e.error = error;
  return Message(NLMSG_ERROR, seq, &e, sizeof e);
}

TEST(PeerOwner, ParsesTheKernelsAnswer) {
  struct Case {
    std::string name;
    std::string answer;
    std::optional<TcpSocketState> socket;  // when the answer is read
    std::string error;                     // else
  } cases[] = {
      {"a connected socket", SocketMessage(7, TCP_ESTABLISHED, 1000),
       TcpSocketState{TCP_ESTABLISHED, 1000}, ""},
      {"what is left of a closed one", SocketMessage(7, TCP_FIN_WAIT2, 0),
       TcpSocketState{TCP_FIN_WAIT2, 0}, ""},
      {"no such socket", ErrorMessage(7, -ENOENT), std::nullopt, ""},
      {"an acknowledgement before the socket",
       ErrorMessage(7, 0) + SocketMessage(7, TCP_ESTABLISHED, 5),
       TcpSocketState{TCP_ESTABLISHED, 5}, ""},
      {"an answer to another request is skipped",
       SocketMessage(6, TCP_ESTABLISHED, 0) + SocketMessage(7, TCP_ESTABLISHED, 1000),
       TcpSocketState{TCP_ESTABLISHED, 1000}, ""},
      {"only answers to other requests", SocketMessage(6, TCP_ESTABLISHED, 1000), std::nullopt,
       "socket diagnostics: no answer"},
      {"another error", ErrorMessage(7, -EPERM), std::nullopt,
       "socket diagnostics: Operation not permitted"},
      {"empty", "", std::nullopt, "socket diagnostics: no answer"},
      {"cut short", SocketMessage(7, TCP_ESTABLISHED, 1000).substr(0, 40), std::nullopt,
       "socket diagnostics: message of 88 bytes in an answer of 40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case asks for sequence number 7, so messages numbered 6 stand for answers to another
    // request. The cut case keeps 40 bytes of a message whose header announces 88: 16 of header
    // and 72 of inet_diag_msg.
    auto got = parseSocketDiagAnswer(c.answer, 7);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // A successful read may still hold no socket: -ENOENT is an answer, whereas -EPERM is an
    // error.
    ASSERT_EQ(got->has_value(), c.socket.has_value());
    if (c.socket) {
      EXPECT_EQ((*got)->state, c.socket->state);
      EXPECT_EQ((*got)->owner, c.socket->owner);
    }
  }
}

// A listener on the loopback address of family and a client connected to it.
struct Loopback {
  // -1 marks a descriptor that is not open, which the destructor passes over.
  int listener = -1, client = -1, server = -1;
  ~Loopback() {
    for (int fd : {listener, client, server}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// On failure the descriptors opened so far stay in l, whose destructor closes them.
bool Connect(Loopback& l, const std::string& ip) {
  sockaddr_storage addr = Addr(ip, 0);
  const socklen_t len = addr.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  l.listener = ::socket(addr.ss_family, SOCK_STREAM, 0);
  if (l.listener < 0 || ::bind(l.listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(l.listener, 4) != 0) {
    return false;
  }
  // Binding to port 0 let the kernel pick a port; addr must take it over before the client can
  // connect.
  socklen_t got = sizeof addr;
  ::getsockname(l.listener, reinterpret_cast<sockaddr*>(&addr), &got);
  l.client = ::socket(addr.ss_family, SOCK_STREAM, 0);
  // One thread is enough, as the kernel completes the handshake from the listen queue before
  // accept is called.
  if (::connect(l.client, reinterpret_cast<sockaddr*>(&addr), len) != 0) return false;
  l.server = ::accept(l.listener, nullptr, nullptr);
  return l.server >= 0;
}

// The kernel is asked about exactly the client's socket: connected and this
// user's while it is open, no longer connected once the client closed it.
TEST(PeerOwner, AsksTheKernelAboutTheClientsSocket) {
  for (const std::string ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    Loopback l;
    if (!Connect(l, ip)) {
      // IPv4 runs first, so skipping here loses none of its checks.
      if (ip == "::1") GTEST_SKIP() << "no IPv6 loopback here";
      FAIL() << "no loopback connection";
    }
    auto peer = tcpPeer(l.server);
    ASSERT_TRUE(peer) << peer.error().message();
    ASSERT_TRUE(peer->socket);
    EXPECT_EQ(peer->socket->state, TCP_ESTABLISHED);
    EXPECT_EQ(peer->socket->owner, ::geteuid());
    EXPECT_TRUE(ownedBy(*peer, ::geteuid()));
    EXPECT_FALSE(ownedBy(*peer, ::geteuid() + 1));

    ::close(l.client);
    // Otherwise the destructor would close this number again, by then perhaps another descriptor.
    l.client = -1;
    auto closed = tcpPeer(l.server);
    ASSERT_TRUE(closed) << closed.error().message();
    ASSERT_TRUE(closed->socket);
    EXPECT_NE(closed->socket->state, TCP_ESTABLISHED);
    // The user id alone cannot decide: a closed socket may be reported with uid 0, which would
    // match when the test runs as root.
    EXPECT_FALSE(ownedBy(*closed, ::geteuid()));
    EXPECT_FALSE(ownedBy(TcpPeer{}, ::geteuid()));
  }
}

TEST(PeerOwner, AddressText) {
  EXPECT_EQ(addressText(Addr("127.0.0.1", 5000)), "127.0.0.1:5000");
  // The brackets keep the colons of the address apart from the one before the port.
  EXPECT_EQ(addressText(Addr("::1", 5000)), "[::1]:5000");
}

}  // namespace
}  // namespace dovrin::bridge
