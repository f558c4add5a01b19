/*
 * Signs a typed payload together with its public key, and reads such envelopes back from protobuf.
 * Sealing signs the framed domain, type and payload; verifying rebuilds the same bytes and checks
 * the signature against them. The domain is not carried in the envelope, so both sides must supply
 * the same one.
 */
#include "p2p/core/signed_envelope.hpp"

#include <algorithm>

#include "p2p/core/varint.hpp"
#include "p2p/proto/envelope.pb.h"

namespace p2p {
namespace {

// What the signature covers: the domain, the payload type and the payload, each preceded by its
// length as an unsigned varint.
Bytes signed_bytes(std::string_view domain, ByteSpan payload_type, ByteSpan payload) {
    Bytes out;
    // The extra 12 bytes are room for three length prefixes and only a hint, since the buffer can
    // still grow.
    out.reserve(domain.size() + payload_type.size() + payload.size() + 12);
    // The lengths keep field borders unambiguous: "ab", "c" gives 2ab1c but "a", "bc" gives 1a2bc,
    // so one signature cannot serve for both.
    append_frame(out, as_bytes(domain));
    append_frame(out, payload_type);
    append_frame(out, payload);
    return out;
}

Bytes to_bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
std::string to_string(ByteSpan b) {
    return std::string(b.begin(), b.end());
}

}  // namespace

SignedEnvelope SignedEnvelope::seal(const Keypair& key, std::string_view domain, Bytes payload_type,
                                    Bytes payload) {
    // Must come before the moves below, which empty the type and the payload.
    Bytes signature = key.sign(signed_bytes(domain, payload_type, payload));
    return SignedEnvelope{key.public_key(), std::move(payload_type), std::move(payload),
                          std::move(signature)};
}

// Checks the form and the key encoding alone. The signature is not verified until open() or
// verify() is called.
Result<SignedEnvelope> SignedEnvelope::decode(ByteSpan encoded) {
    pb::Envelope message;
    if (!message.ParseFromArray(encoded.data(), static_cast<int>(encoded.size()))) {
        return fail(Errc::protocol_violation);
    }
    auto key = PublicKey::decode_protobuf(as_bytes(message.public_key()));
    if (!key) return fail(Errc::invalid_key);
    return SignedEnvelope{std::move(*key), to_bytes(message.payload_type()),
                          to_bytes(message.payload()), to_bytes(message.signature())};
}

Result<SignedEnvelope> SignedEnvelope::open(ByteSpan encoded, std::string_view domain,
                                            ByteSpan payload_type) {
    auto envelope = decode(encoded);
    if (!envelope) return envelope;
    // The type is covered by the signature but chosen by the signer, so it must still be compared
    // with what the caller expects.
    if (!std::ranges::equal(envelope->payload_type, payload_type)) {
        return fail(Errc::protocol_violation);
    }
    if (!envelope->verify(domain)) return fail(Errc::invalid_key);
    return envelope;
}

Bytes SignedEnvelope::encode() const {
    pb::Envelope message;
    message.set_public_key(to_string(public_key.encode_protobuf()));
    message.set_payload_type(to_string(payload_type));
    message.set_payload(to_string(payload));
    message.set_signature(to_string(signature));
    return to_bytes(message.SerializeAsString());
}

bool SignedEnvelope::verify(std::string_view domain) const {
    return public_key.verify(signed_bytes(domain, payload_type, payload), signature);
}

}  // namespace p2p
