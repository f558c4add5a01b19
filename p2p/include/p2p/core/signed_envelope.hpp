// Signed envelopes (libp2p RFC 0002): a payload with its type, signed by a peer's identity key
// under a domain string that the payload's user chooses, so that a signature made for one
// purpose never passes for another.
#pragma once

#include <string_view>

#include "p2p/core/bytes.hpp"
#include "p2p/core/error.hpp"
#include "p2p/core/identity.hpp"

namespace p2p {

struct SignedEnvelope {
    PublicKey public_key;
    Bytes payload_type;  // a multicodec code, e.g. {0x03, 0x02} for a relay reservation voucher
    Bytes payload;
    Bytes signature;

    // Signs `payload` with `key` under `domain`.
    static SignedEnvelope seal(const Keypair& key, std::string_view domain, Bytes payload_type,
                               Bytes payload);
    // Parses the protobuf encoding without checking the signature; Errc::protocol_violation on
    // malformed input, Errc::invalid_key when the public key cannot be decoded.
    static Result<SignedEnvelope> decode(ByteSpan encoded);
    // Parses and checks the signature under `domain` and the payload type: Errc::invalid_key when
    // the signature does not verify, Errc::protocol_violation when the type differs.
    static Result<SignedEnvelope> open(ByteSpan encoded, std::string_view domain,
                                       ByteSpan payload_type);

    Bytes encode() const;
    bool verify(std::string_view domain) const;
};

}  // namespace p2p
