// Circuit relay messages as a client or target sends them: hop and stop messages decode only to
// what encodes back to the same content, and a reservation voucher opens only when its
// signature holds and names its signer as the relay.
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "p2p/core/signed_envelope.hpp"
#include "p2p/protocols/relay/wire.hpp"

namespace {

bool same_peer(const std::optional<p2p::relay::Peer>& a, const std::optional<p2p::relay::Peer>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->id == b->id && a->addrs == b->addrs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const p2p::ByteSpan input(data, size);
    if (auto hop = p2p::relay::decode_hop(input)) {
        auto again = p2p::relay::decode_hop(p2p::relay::encode(*hop));
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(again->type == hop->type && again->status == hop->status);
        FUZZ_CHECK(again->limit == hop->limit && same_peer(again->peer, hop->peer));
        FUZZ_CHECK(again->reservation.has_value() == hop->reservation.has_value());
    }
    if (auto stop = p2p::relay::decode_stop(input)) {
        auto again = p2p::relay::decode_stop(p2p::relay::encode(*stop));
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(again->type == stop->type && again->status == stop->status);
        FUZZ_CHECK(again->limit == stop->limit && same_peer(again->peer, stop->peer));
    }
    if (auto voucher = p2p::relay::open_voucher(input)) {
        auto envelope = p2p::SignedEnvelope::decode(input);
        FUZZ_CHECK(envelope.has_value());
        FUZZ_CHECK(envelope->verify(p2p::relay::voucher_domain));
        FUZZ_CHECK(envelope->public_key.to_peer_id() == voucher->relay);
    }
    return 0;
}
