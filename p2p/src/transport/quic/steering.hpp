// Steering datagrams to the socket that owns their connection. The sockets of a listen address
// share one port (SO_REUSEPORT), and by itself the kernel picks one by a hash of the addresses:
// the answers to a dial that left from socket k mostly reach another, which must hand every
// datagram over to k (a copy and a hop to k's thread), and every connection from one remote
// address and port lands on one socket. A small classic BPF program attached to the port's group
// picks the socket instead: for a short header, the one our connection id names in its first
// byte; for a long header (a handshake), the first byte of the destination id modulo the group's
// size, which for our ids is the member they name and for a client's first Initial (an id it
// chose at random) spreads its connections over the sockets, each connection staying on one.
#pragma once

#include <cstddef>

namespace p2p::quic {

// Attaches the program to the group of `fd`, a socket that shares its port with `members`
// sockets in all (the group's i-th socket to join is member i). A short header naming no member
// is left to the hash. False (the hash goes on choosing) when the kernel refuses it.
bool steer_by_connection_id(int fd, std::size_t members);

}  // namespace p2p::quic
