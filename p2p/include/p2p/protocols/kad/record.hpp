// A Kademlia record: the value that a DHT stores under a key (the libp2p kad-dht `Record`).
//
// Key and value are opaque bytes. The publisher is the peer that first stored the record, when
// known. The expiry is a point on the local monotonic clock after which a store drops the record;
// it is local bookkeeping only and never goes on the wire (a record received from a peer gets its
// expiry from the receiver's own record TTL). Absent publisher or expiry means "not known" and
// "never expires" respectively.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "p2p/core/bytes.hpp"
#include "p2p/core/peer_id.hpp"

namespace p2p::kad {

struct Record {
    using Clock = std::chrono::steady_clock;

    Bytes key;
    Bytes value;
    std::optional<PeerId> publisher;
    std::optional<Clock::time_point> expires;

    Record() = default;
    Record(Bytes key_bytes, Bytes value_bytes)
        : key(std::move(key_bytes)), value(std::move(value_bytes)) {}

    // True when the record has an expiry and `now` has reached it.
    bool is_expired(Clock::time_point now) const { return expires && now >= *expires; }

    friend bool operator==(const Record&, const Record&) = default;
};

}  // namespace p2p::kad
