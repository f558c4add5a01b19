// Text multiaddrs (command-line options, configuration): whatever parses must print in a form
// that parses to the same address, and its binary form must decode back to it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "p2p/core/multiaddr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto address = p2p::Multiaddr::parse(text);
    if (!address) {
        FUZZ_CHECK(address.error().starts_with("invalid multiaddr: "));
        return 0;
    }
    auto reparsed = p2p::Multiaddr::parse(address->to_string());
    FUZZ_CHECK(reparsed && *reparsed == *address);
    auto decoded = p2p::Multiaddr::from_bytes(address->to_bytes());
    FUZZ_CHECK(decoded && *decoded == *address);
    return 0;
}
