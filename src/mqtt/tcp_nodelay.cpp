/*
 * Finds this process's own TCP sockets by listing /proc/self/fd and comparing each socket's remote
 * address with the addresses the host name resolves to. One walk serves both entry points:
 * sockets_to_peer collects the inodes it meets, and set_tcp_nodelay_to_peer sets the option on
 * those whose inode is not in the caller's list. A list taken before a connection is opened thus
 * leaves the new socket as the one to change. Nothing is cached, so each call resolves and walks
 * again.
 */
#include "mqtt/tcp_nodelay.hpp"

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "mqtt/mqtt_client.hpp"
#include "support/log.hpp"

namespace whorlnode::mqtt {
namespace {

struct Peer {
  std::vector<sockaddr_storage> addresses;
};

// A failed lookup gives an empty peer, which for_each_socket_to takes as nothing to do.
Peer resolve_peer(std::string_view host, std::uint16_t port) {
  Peer peer;
  addrinfo hints{};
  // Both families are asked for, since one name may resolve to IPv4 and IPv6 while the connection
  // uses just one of them.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string h(host);
  std::string p = std::to_string(port);
  if (getaddrinfo(h.c_str(), p.c_str(), &hints, &found) != 0) return peer;
  for (auto* a = found; a; a = a->ai_next) {
    sockaddr_storage s{};
    std::memcpy(&s, a->ai_addr, std::min<std::size_t>(a->ai_addrlen, sizeof s));
    peer.addresses.push_back(s);
  }
  freeaddrinfo(found);
  return peer;
}

// Compares family, port and address alone; comparing the whole storage would also take in fields
// such as the IPv6 scope.
bool same_endpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    auto& x = reinterpret_cast<const sockaddr_in&>(a);
    auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

// Calls `f(fd, inode)` for every TCP socket of this process connected to the peer.
template <class F>
void for_each_socket_to(const Peer& peer, F f) {
  if (peer.addresses.empty()) return;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  while (auto* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers.
    if (end == entry->d_name || *end != '\0') continue;
    char link[64] = {};
    std::string path = std::string("/proc/self/fd/") + entry->d_name;
    // readlink writes no terminator, so one byte of the zeroed buffer is held back for it. A link
    // reading socket:[48213] gives inode 48213.
    auto n = readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0 || std::strncmp(link, "socket:[", 8) != 0) continue;
    unsigned long inode = std::strtoul(link + 8, nullptr, 10);
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    sockaddr_storage remote{};
    socklen_t rlen = sizeof remote;
    // Fails for a listening or unconnected socket, which has no peer.
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&remote), &rlen) != 0) continue;
    if (std::any_of(peer.addresses.begin(), peer.addresses.end(),
                    [&](const sockaddr_storage& a) { return same_endpoint(a, remote); })) {
      f(static_cast<int>(fd), inode);
    }
  }
  closedir(dir);
}

}  // namespace

std::vector<unsigned long> sockets_to_peer(std::string_view host, std::uint16_t port) {
  std::vector<unsigned long> out;
  for_each_socket_to(resolve_peer(host, port), [&](int, unsigned long inode) { out.push_back(inode); });
  return out;
}

void set_tcp_nodelay_to_peer(std::string_view host, std::uint16_t port, const std::vector<unsigned long>& known) {
  for_each_socket_to(resolve_peer(host, port), [&](int fd, unsigned long inode) {
    // Inodes are compared because a descriptor number is reused as soon as it is closed.
    if (std::find(known.begin(), known.end(), inode) != known.end()) return;
    int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
      WLOG_WARN(kPahoTarget, "could not set TCP_NODELAY", {"error", std::strerror(errno)});
    }
  });
}

}  // namespace whorlnode::mqtt
