// Public keys and PeerIds from peers (identify, Noise and TLS payloads, Kademlia records): what
// decodes re-encodes to a form that decodes to the same key, and verification of any signature
// returns instead of crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "p2p/core/identity.hpp"
#include "p2p/core/peer_id.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const p2p::ByteSpan input(data, size);
    if (auto key = p2p::PublicKey::decode_protobuf(input)) {
        auto again = p2p::PublicKey::decode_protobuf(key->encode_protobuf());
        FUZZ_CHECK(again && *again == *key);
        (void)key->verify(input.first(size / 2), input.subspan(size / 2));
        FUZZ_CHECK(key->to_peer_id().bytes().size() <= 44);
    }
    if (auto id = p2p::PeerId::from_bytes(input)) {
        auto parsed = p2p::PeerId::parse(id->to_base58());
        FUZZ_CHECK(parsed && *parsed == *id);
        (void)id->public_key();
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto id = p2p::PeerId::parse(text)) {
        FUZZ_CHECK(p2p::PeerId::from_bytes(id->bytes()));
    }
    return 0;
}
