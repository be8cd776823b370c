#pragma once
// Finding this process's sockets to a peer and switching Nagle's algorithm off
// on them: Paho gives no hook on its socket.

#include <cstdint>
#include <string_view>
#include <vector>

namespace whorlnode::mqtt {

// Paho's C library leaves Nagle's algorithm on. Request and reply are small
// writes back to back, which Nagle holds until the peer's delayed ACK, some
// 40 ms each time on loopback; so every socket of this process connected to
// host:port that is not in `known` gets TCP_NODELAY.
void set_tcp_nodelay_to_peer(std::string_view host, std::uint16_t port, const std::vector<unsigned long>& known);
// Socket inodes of this process connected to host:port.
std::vector<unsigned long> sockets_to_peer(std::string_view host, std::uint16_t port);

}  // namespace whorlnode::mqtt
