// The messages of "/ipfs/kad/1.0.0": one protobuf Message per request or response, each
// preceded on the stream by its length as an unsigned varint. Pure encoding and decoding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/core/bytes.hpp"
#include "p2p/core/error.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/protocols/kad/record.hpp"

namespace p2p::kad {

inline constexpr std::string_view protocol_name = "/ipfs/kad/1.0.0";
// The largest message we read or write: room for a record of StoreConfig's largest value
// (65 KiB) with its key and a full list of closer peers.
inline constexpr std::size_t max_message_size = 80 * 1024;

enum class MessageType {
    PutValue = 0,
    GetValue = 1,
    AddProvider = 2,
    GetProviders = 3,
    FindNode = 4,
    Ping = 5
};

enum class ConnectionType { NotConnected = 0, Connected = 1, CanConnect = 2, CannotConnect = 3 };

const char* to_string(MessageType type);

struct PeerInfo {
    PeerId id;
    std::vector<Multiaddr> addresses;
    ConnectionType connection = ConnectionType::NotConnected;
};

struct Message {
    MessageType type = MessageType::Ping;
    Bytes key;
    std::optional<Record> record;  // key and value only: publisher and expiry are local
    // The record's timeReceived text (RFC 3339); js-libp2p refuses a GET_VALUE record without.
    std::string time_received;
    std::vector<PeerInfo> closer_peers;
    std::vector<PeerInfo> provider_peers;
};

// The protobuf encoding (without the length prefix).
Bytes encode(const Message& message);
// Errc::message_too_large beyond max_message_size, Errc::protocol_violation when the bytes are
// not a Message or name an unknown type. Peers with an undecodable id and addresses that do not
// parse are skipped, as a lenient reader of other peers' routing data should.
Result<Message> decode(ByteSpan bytes);

}  // namespace p2p::kad
