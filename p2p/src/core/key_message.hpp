// The libp2p PublicKey/PrivateKey protobuf messages (field 1: KeyType, field 2: bytes), written
// by hand: libp2p demands one deterministic encoding (fields in tag order, minimal varints, both
// fields present, nothing else), which a small encoder guarantees by construction.
#pragma once

#include "p2p/core/bytes.hpp"
#include "p2p/core/error.hpp"
#include "p2p/core/identity.hpp"

namespace p2p::detail {

struct KeyMessage {
    KeyType type;
    ByteSpan data;  // points into the decoded input
};

Bytes encode_key_message(KeyType type, ByteSpan data);
// Errc::invalid_key unless both fields are present once each, the type is known and no other
// field follows.
Result<KeyMessage> decode_key_message(ByteSpan encoded);

}  // namespace p2p::detail
