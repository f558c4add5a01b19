// Binary multiaddrs (identify listen and observed addresses, Kademlia peer records): whatever
// decodes must encode back to the same bytes and survive the text form unchanged.
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "p2p/core/multiaddr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const p2p::ByteSpan input(data, size);
    auto address = p2p::Multiaddr::from_bytes(input);
    if (!address) return 0;
    const p2p::Bytes encoded = address->to_bytes();
    FUZZ_CHECK(encoded == p2p::Bytes(input.begin(), input.end()));
    auto reparsed = p2p::Multiaddr::parse(address->to_string());
    FUZZ_CHECK(reparsed && *reparsed == *address);
    return 0;
}
