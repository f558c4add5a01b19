// The Noise handshake payload's decoder, reached directly: inside a handshake it only runs on a
// message that already passed the handshake's cryptography. A decoded identity key encodes back
// to a key that decodes to the same PeerId.
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "transport/noise/handshake.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto payload = p2p::noise::decode_payload(p2p::ByteSpan(data, size));
    if (!payload) return 0;
    const p2p::Bytes encoded = payload->identity_key.encode_protobuf();
    auto again = p2p::PublicKey::decode_protobuf(encoded);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->to_peer_id() == payload->identity_key.to_peer_id());
    return 0;
}
