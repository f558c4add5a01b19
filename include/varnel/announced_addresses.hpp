// The order in which a shard node hands its listen addresses to its state, whose announcement
// names the first one it gets. A node that listens on 0.0.0.0 hears of its loopback address
// first (the interface list starts with lo); announced, that address sends every other host to
// itself. So a loopback address is held back until the node has another address, and is then
// handed over after it; a node that has only loopback addresses announces one of those once it
// asks for them with `release`.
#pragma once

#include <vector>

#include "p2p/core/multiaddr.hpp"

namespace varnel::shard_listener {

class AnnouncedAddresses {
  public:
    // Takes an address the swarm reports listening on and returns the addresses to hand to the
    // state now, in order: none for a loopback address while no other address has come; the
    // address followed by the held loopback ones for the first other address; the address alone
    // afterwards.
    std::vector<p2p::Multiaddr> take(const p2p::Multiaddr& address);

    // The loopback addresses still held (and holds none from then on): what a node without any
    // other address announces.
    std::vector<p2p::Multiaddr> release();

  private:
    bool reachable_seen_ = false;
    std::vector<p2p::Multiaddr> held_;
};

}  // namespace varnel::shard_listener
