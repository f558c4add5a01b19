// The SignedKey value of the libp2p TLS extension, reached directly: inside a certificate it is
// only read once the certificate's own signature verified. Both parts lie inside the input, and
// encoding them again gives back the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "transport/quic/certificate.hpp"

namespace {

bool inside(p2p::ByteSpan part, p2p::ByteSpan whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const p2p::ByteSpan input(data, size);
    const auto signed_key = p2p::quic::decode_signed_key(input);
    if (!signed_key) return 0;
    FUZZ_CHECK(inside(signed_key->public_key, input) && inside(signed_key->signature, input));
    (void)p2p::PublicKey::decode_protobuf(signed_key->public_key);
    // DER has one encoding per value only when lengths are minimal; ours always are.
    const p2p::Bytes again =
        p2p::quic::encode_signed_key(signed_key->public_key, signed_key->signature);
    if (again.size() == size) FUZZ_CHECK(std::equal(again.begin(), again.end(), data));
    return 0;
}
