// Identify "/ipfs/id/1.0.0" and its push variant "/ipfs/id/push/1.0.0": one varint-length-
// prefixed Identify protobuf, after which the writer closes its side of the stream.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "p2p/core/error.hpp"
#include "p2p/core/identity.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/stream.hpp"

namespace p2p::identify {

inline constexpr std::string_view protocol_name = "/ipfs/id/1.0.0";
inline constexpr std::string_view push_protocol_name = "/ipfs/id/push/1.0.0";
// What we send stays below the limit js-libp2p applies; listen addresses past it are left out.
inline constexpr std::size_t max_sent_size = 8 * 1024;
// The largest message we accept.
inline constexpr std::size_t max_received_size = 64 * 1024;

// A peer's information as identify carries it.
struct Info {
    PublicKey public_key;
    std::string protocol_version;
    std::string agent_version;
    std::vector<Multiaddr> listen_addrs;
    std::vector<std::string> protocols;
    std::optional<Multiaddr> observed_addr;
    // The peer's signed peer record (a signed envelope's encoding), as sent.
    std::optional<Bytes> signed_peer_record{};
    // Received: listen_addrs are the addresses of the peer's own signed record, checked.
    bool certified_addrs = false;
};

// A received message: every field may be missing (a push carries only what changed).
// Listen addresses that do not parse are left out.
struct Message {
    std::optional<PublicKey> public_key;
    std::optional<std::string> protocol_version;
    std::optional<std::string> agent_version;
    std::vector<Multiaddr> listen_addrs;
    std::vector<std::string> protocols;
    std::optional<Multiaddr> observed_addr;
    std::optional<Bytes> signed_peer_record;
};

// The protobuf bytes of `info`, at most max_sent_size long (the signed record first, then as
// many listen addresses as fit).
Bytes encode(const Info& info);
// Errc::protocol_violation for bytes that are no Identify message, Errc::invalid_key for a
// public key that does not decode.
Result<Message> decode(ByteSpan bytes);

// `base` updated with every field `message` carries (the rules of a push); new listen addresses
// without a signed record drop the old record.
Info merge(Info base, Message message);
// A full Info from a first message; Errc::invalid_key without a public key.
Result<Info> complete(Message message);

// Writes `info` and closes our side.
asio::awaitable<Result<void>> send(Stream& stream, const Info& info);
// Reads one message (at most max_received_size bytes), then waits for the sender's end of the
// stream.
asio::awaitable<Result<Message>> receive(Stream& stream);

}  // namespace p2p::identify
