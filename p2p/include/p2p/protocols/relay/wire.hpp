// The messages of circuit relay v2: HopMessage on "/libp2p/circuit/relay/0.2.0/hop" (between a
// client and the relay), StopMessage on "/libp2p/circuit/relay/0.2.0/stop" (from the relay to the
// target of a circuit), each preceded on the stream by its length as an unsigned varint; and the
// reservation voucher, a signed envelope the relay hands to a peer with its reservation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "p2p/core/bytes.hpp"
#include "p2p/core/error.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"

namespace p2p {
class Keypair;
}

namespace p2p::relay {

inline constexpr std::string_view hop_protocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view stop_protocol = "/libp2p/circuit/relay/0.2.0/stop";
// Hop and stop messages are small; nothing legitimate comes near this.
inline constexpr std::size_t max_message_size = 4096;

enum class Status : std::uint32_t {
    Ok = 100,
    ReservationRefused = 200,
    ResourceLimitExceeded = 201,
    PermissionDenied = 202,
    ConnectionFailed = 203,
    NoReservation = 204,
    MalformedMessage = 400,
    UnexpectedMessage = 401,
};

const char* to_string(Status status);

struct Limit {
    std::optional<std::uint32_t> duration;  // seconds; absent or 0: no limit
    std::optional<std::uint64_t> data;      // bytes in each direction; absent or 0: no limit
    friend bool operator==(const Limit&, const Limit&) = default;
};

struct Reservation {
    std::optional<std::uint64_t> expire;  // absolute Unix time in seconds
    std::vector<Multiaddr> addrs;         // the relay's addresses, with its /p2p component
    std::optional<Bytes> voucher;         // the encoded signed envelope
};

struct Peer {
    PeerId id;
    std::vector<Multiaddr> addrs;
};

struct HopMessage {
    enum class Type { Reserve = 0, Connect = 1, Status = 2 };
    Type type = Type::Status;
    std::optional<Peer> peer;
    std::optional<Reservation> reservation;
    std::optional<Limit> limit;
    std::optional<relay::Status> status;
};

struct StopMessage {
    enum class Type { Connect = 0, Status = 1 };
    Type type = Type::Status;
    std::optional<Peer> peer;
    std::optional<Limit> limit;
    std::optional<relay::Status> status;
};

// Protobuf encodings without the length prefix. The decoders fail with Errc::message_too_large
// beyond max_message_size and Errc::protocol_violation on malformed input: a missing type, a
// peer without a valid id. Addresses that do not parse are skipped.
Bytes encode(const HopMessage& message);
Bytes encode(const StopMessage& message);
Result<HopMessage> decode_hop(ByteSpan bytes);
Result<StopMessage> decode_stop(ByteSpan bytes);

// The relay's statement that it serves `peer` until `expiration` (Unix seconds).
struct Voucher {
    PeerId relay;
    PeerId peer;
    std::uint64_t expiration = 0;
    friend bool operator==(const Voucher&, const Voucher&) = default;
};

inline constexpr std::string_view voucher_domain = "libp2p-relay-rsvp";
inline const Bytes voucher_payload_type{0x03, 0x02};

// The voucher in a signed envelope, signed by the relay's key.
Bytes seal_voucher(const Keypair& relay_key, const Voucher& voucher);
// Checks the envelope's signature and that the relay field names the signer:
// Errc::invalid_key or Errc::protocol_violation otherwise.
Result<Voucher> open_voucher(ByteSpan envelope);

}  // namespace p2p::relay
