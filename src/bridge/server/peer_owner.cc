#include "bridge/server/peer_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace dovrin::bridge {

namespace {

// An address reduced to what identifies it: 16 bytes of IPv6 (IPv4 as
// ::ffff:a.b.c.d, so both spellings of an IPv4 peer compare equal) and a port.
struct Endpoint {
  std::array<unsigned char, 16> ip{};
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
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

bool parseHex32(std::string_view hex, uint32_t& out) {
  if (hex.size() != 8) return false;
  auto r = std::from_chars(hex.data(), hex.data() + hex.size(), out, 16);
  return r.ec == std::errc() && r.ptr == hex.data() + hex.size();
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6). The kernel
// prints each 32-bit word of the address as the number it is in this
// machine's byte order, so the words are stored back the same way; the port
// is a plain number.
std::optional<Endpoint> parseProcAddress(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view hex = text.substr(0, colon), port = text.substr(colon + 1);
  Endpoint e;
  unsigned p = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), p, 16);
  if (r.ec != std::errc() || r.ptr != port.data() + port.size() || p > 0xffff) return std::nullopt;
  e.port = static_cast<uint16_t>(p);
  if (hex.size() == 8) {
    uint32_t word = 0;
    if (!parseHex32(hex, word)) return std::nullopt;
    in_addr a{};
    std::memcpy(&a, &word, 4);
    e.ip = mappedIPv4(a);
    return e;
  }
  if (hex.size() == 32) {
    for (size_t i = 0; i < 4; ++i) {
      uint32_t word = 0;
      if (!parseHex32(hex.substr(i * 8, 8), word)) return std::nullopt;
      std::memcpy(e.ip.data() + i * 4, &word, 4);
    }
    return e;
  }
  return std::nullopt;
}

std::optional<uid_t> ownerIn(std::string_view table, const Endpoint& local,
                             const Endpoint& remote) {
  while (!table.empty()) {
    size_t nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    table.remove_prefix(nl == std::string_view::npos ? table.size() : nl + 1);
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
    std::array<std::string_view, 8> fields;
    size_t n = 0;
    size_t i = 0;
    while (n < fields.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      if (i == line.size()) break;
      size_t end = line.find(' ', i);
      if (end == std::string_view::npos) end = line.size();
      fields[n++] = line.substr(i, end - i);
      i = end;
    }
    if (n < fields.size()) continue;
    auto l = parseProcAddress(fields[1]);
    auto r = parseProcAddress(fields[2]);
    if (!l || !r || *l != local || *r != remote) continue;
    unsigned long uid = 0;
    auto res = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (res.ec != std::errc() || res.ptr != fields[7].data() + fields[7].size()) continue;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

std::string readProcFile(const char* path) {
  // /proc files report no size: read until the end.
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<uid_t> tcpSocketOwner(std::string_view table, const sockaddr_storage& local,
                                    const sockaddr_storage& remote) {
  auto l = endpointOf(local);
  auto r = endpointOf(remote);
  if (!l || !r) return std::nullopt;
  return ownerIn(table, *l, *r);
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
  // A peer's IPv4 socket is listed in tcp even when ours is IPv6, and the
  // other way round, so both tables are searched.
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    peer.owner = tcpSocketOwner(readProcFile(path), peer.address, ours);
    if (peer.owner) break;
  }
  return peer;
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
