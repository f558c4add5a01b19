// Identify messages as a peer sends them: decoding fails only with its documented errors, and a
// complete message encodes again into one that decodes to the same information.
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "p2p/protocols/identify/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = p2p::identify::decode(p2p::ByteSpan(data, size));
    if (!message) {
        FUZZ_CHECK(message.error() == p2p::Errc::protocol_violation ||
                   message.error() == p2p::Errc::invalid_key);
        return 0;
    }
    auto info = p2p::identify::complete(std::move(*message));
    if (!info) {
        FUZZ_CHECK(info.error() == p2p::Errc::invalid_key);
        return 0;
    }
    const p2p::Bytes encoded = p2p::identify::encode(*info);
    FUZZ_CHECK(encoded.size() <= p2p::identify::max_sent_size || info->listen_addrs.empty());
    auto again = p2p::identify::decode(encoded);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->public_key == info->public_key);
    FUZZ_CHECK(again->protocol_version == info->protocol_version);
    FUZZ_CHECK(again->agent_version == info->agent_version);
    FUZZ_CHECK(again->protocols == info->protocols);
    FUZZ_CHECK(again->observed_addr == info->observed_addr);
    FUZZ_CHECK(again->listen_addrs.size() <= info->listen_addrs.size());
    return 0;
}
