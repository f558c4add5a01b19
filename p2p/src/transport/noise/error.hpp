// Why a Noise handshake or a Noise transport message failed. The codes are std::error_codes of
// their own category, so the reason reaches the connection manager as a readable text.
#pragma once

#include <system_error>

namespace p2p::noise {

enum class Error {
    message_size = 1,      // a handshake message is shorter than its pattern needs, or too long
    decrypt_failed,        // a handshake or transport message failed authentication
    invalid_dh_key,        // a Diffie-Hellman public key of low order (no shared secret)
    invalid_payload,       // the handshake payload is not a NoiseHandshakePayload
    invalid_identity_key,  // the payload's identity key cannot be decoded
    invalid_signature,     // the identity signature over the static key does not verify
    out_of_turn,           // a handshake call in the wrong order (a fault of ours)
    key_generation,        // no randomness for a fresh key
};

const std::error_category& error_category() noexcept;

inline std::error_code make_error_code(Error e) noexcept {
    return {static_cast<int>(e), error_category()};
}

}  // namespace p2p::noise

template <>
struct std::is_error_code_enum<p2p::noise::Error> : std::true_type {};
