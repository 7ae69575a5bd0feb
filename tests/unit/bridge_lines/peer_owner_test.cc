/*
 * Checks how the owner of a TCP peer's socket is looked up in text laid out like Linux's
 * /proc/net/tcp and tcp6, and how a socket address is printed. Addr turns an IP and a port into a
 * sockaddr_storage; a sample table and two such addresses go to tcpSocketOwner, which must give
 * the uid on the peer's own line or nullopt. No socket is opened, so the results rest on the
 * sample text and the machine's byte order.
 */
#include "bridge/server/peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <bit>
#include <cstring>
#include <optional>
#include <string>

namespace dovrin::bridge {
namespace {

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

// Lines as Linux writes them on a little-endian machine: each 32-bit word of
// an address in hex as this machine holds it, ports in plain hex (0x1F90 is
// 8080, 0xD431 is 54321). The server listens on 8080 and owns its sockets as
// uid 1000.
const char kTcp[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "100 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "101 1 0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "102 1 0000000000000000 20 4 30 10 -1\n"
    "   3: 0100007F:D432 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 "
    "103 1 0000000000000000 20 4 30 10 -1\n"
    "   4: 0100007F:1F90 0100007F:D432 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "104 1 0000000000000000 20 4 30 10 -1\n"
    "   5: 0100007F:D433 0100007F:1F90\n"                            // cut short
    "   6: 0100007G:D434 0100007F:1F90 01 0:0 0:0 0  1000 0 105\n";  // not hex
const char kTcp6[] =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:D435 00000000000000000000000001000000:1F90 01 "
    "00000000:00000000 00:00000000 00000000  1002        0 106 1 0000000000000000 20 4 30 10 "
    "-1\n"
    "   1: 0000000000000000FFFF00000100007F:D436 0000000000000000FFFF00000100007F:1F90 01 "
    "00000000:00000000 00:00000000 00000000  1003        0 107 1 0000000000000000 20 4 30 10 "
    "-1\n";

TEST(PeerOwner, FindsTheOwnerOfThePeersSocketInProcNet) {
  if constexpr (std::endian::native != std::endian::little) {
    GTEST_SKIP() << "the sample lines are those of a little-endian machine";
  }
  struct Case {
    std::string name;
    const char* table;
    std::string peer_ip;
    uint16_t peer_port;
    std::string our_ip;
    // nullopt stands for no owner found; 0 could not, since uid 0 is root.
    std::optional<uid_t> owner;
  } cases[] = {
      {"ipv4 peer of the same user", kTcp, "127.0.0.1", 54321, "127.0.0.1", 1000},
      {"ipv4 peer of another user", kTcp, "127.0.0.1", 54322, "127.0.0.1", 1001},
      {"no line for the peer", kTcp, "127.0.0.1", 54399, "127.0.0.1", std::nullopt},
      {"our side of the connection is not the peer's", kTcp, "127.0.0.1", 8080, "127.0.0.1",
       std::nullopt},
      {"a line cut short is skipped", kTcp, "127.0.0.1", 54323, "127.0.0.1", std::nullopt},
      {"a line with a bad address is skipped", kTcp, "127.0.0.1", 54324, "127.0.0.1", std::nullopt},
      {"ipv6 peer", kTcp6, "::1", 54325, "::1", 1002},
      {"ipv6 peer in the ipv4 table", kTcp, "::1", 54325, "::1", std::nullopt},
      // A dual-stack listener sees an IPv4 client as ::ffff:a.b.c.d.
      {"mapped addresses on our side", kTcp, "::ffff:127.0.0.1", 54322, "::ffff:127.0.0.1", 1001},
      // A client's IPv6 socket connected to a mapped address.
      {"mapped addresses on the peer's side", kTcp6, "127.0.0.1", 54326, "127.0.0.1", 1003},
      {"empty table", "", "127.0.0.1", 54321, "127.0.0.1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For peer port 54322, row 3 of kTcp matches (local 0100007F:D432, remote 0100007F:1F90) and
    // gives 1001. Row 4 is the same connection from the server's end, with uid 1000, so mixing up
    // the two ends would name the wrong user.
    EXPECT_EQ(tcpSocketOwner(c.table, Addr(c.peer_ip, c.peer_port), Addr(c.our_ip, 8080)), c.owner);
  }
}

// The brackets keep the colons of an IPv6 address apart from the one before the port.
TEST(PeerOwner, AddressText) {
  EXPECT_EQ(addressText(Addr("127.0.0.1", 5000)), "127.0.0.1:5000");
  EXPECT_EQ(addressText(Addr("::1", 5000)), "[::1]:5000");
}

}  // namespace
}  // namespace dovrin::bridge
