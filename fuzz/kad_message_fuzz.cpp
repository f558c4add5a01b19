// Kademlia messages as a peer sends them: decoding never fails on anything but its documented
// errors, and what decodes encodes again into a message that decodes to the same content.
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "p2p/protocols/kad/wire.hpp"

namespace {

bool same_peers(const std::vector<p2p::kad::PeerInfo>& a,
                const std::vector<p2p::kad::PeerInfo>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].id != b[i].id || a[i].addresses != b[i].addresses ||
            a[i].connection != b[i].connection)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = p2p::kad::decode(p2p::ByteSpan(data, size));
    if (!message) {
        FUZZ_CHECK(message.error() == p2p::Errc::protocol_violation ||
                   message.error() == p2p::Errc::message_too_large);
        return 0;
    }
    auto again = p2p::kad::decode(p2p::kad::encode(*message));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->type == message->type && again->key == message->key);
    FUZZ_CHECK(again->record.has_value() == message->record.has_value());
    if (message->record) {
        FUZZ_CHECK(again->record->key == message->record->key);
        FUZZ_CHECK(again->record->value == message->record->value);
    }
    FUZZ_CHECK(same_peers(again->closer_peers, message->closer_peers));
    FUZZ_CHECK(same_peers(again->provider_peers, message->provider_peers));
    return 0;
}
