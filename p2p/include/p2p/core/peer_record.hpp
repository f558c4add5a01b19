// Signed peer records (libp2p RFC 0003): a peer states the addresses it listens on in a record
// signed with its identity key, so that whoever passes the record on cannot change them. Identify
// carries ours, and a record received there is what we believe of a peer's addresses before
// anything unsigned.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "p2p/core/bytes.hpp"
#include "p2p/core/error.hpp"
#include "p2p/core/identity.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"

namespace p2p {

struct PeerRecord {
    PeerId peer;
    std::uint64_t seq = 0;  // a later record of the same peer has a greater one
    std::vector<Multiaddr> addresses;

    static constexpr std::string_view domain = "libp2p-peer-record";
    static constexpr std::uint8_t payload_type[] = {0x03, 0x01};  // multicodec libp2p-peer-record

    // The signed envelope of a record of `key`'s peer, its encoding ready to send.
    static Bytes seal(const Keypair& key, std::uint64_t seq,
                      const std::vector<Multiaddr>& addresses);
    // The record in a signed envelope, checked: Errc::invalid_key when the signature does not
    // verify, Errc::protocol_violation for another payload type or a malformed record,
    // Errc::peer_id_mismatch when the record names another peer than the key that signed it.
    // Addresses that do not parse are left out.
    static Result<PeerRecord> open(ByteSpan envelope);
};

}  // namespace p2p
