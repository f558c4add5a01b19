// The libp2p TLS certificate. Each endpoint presents one self-signed X.509 certificate with a
// fresh ECDSA P-256 key; the critical extension 1.3.6.1.4.1.53594.1.1 holds
// SignedKey ::= SEQUENCE { publicKey OCTET STRING, signature OCTET STRING }, where publicKey is
// the protobuf encoding of the host's identity key and signature is the identity key's signature
// over "libp2p-tls-handshake:" followed by the certificate key's SubjectPublicKeyInfo (DER).
// Verifying a peer's certificate yields its PeerId.
#pragma once

#include <ctime>
#include <expected>
#include <optional>
#include <string_view>

#include "p2p/core/bytes.hpp"
#include "p2p/core/error.hpp"
#include "p2p/core/identity.hpp"
#include "p2p/core/peer_id.hpp"

namespace p2p::quic {

inline constexpr const char* signed_key_oid = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view signed_key_prefix = "libp2p-tls-handshake:";

// A certificate and its private key, both DER, as the TLS credentials import them.
struct Certificate {
    Bytes der;
    Bytes key_der;
};

// A fresh certificate for `identity`, valid from an hour ago for a hundred years.
// Errc::handshake_failed (with nothing else to report) if GnuTLS cannot build it.
Result<Certificate> make_certificate(const Keypair& identity);

// The DER SignedKey value of the extension.
Bytes encode_signed_key(ByteSpan public_key_protobuf, ByteSpan signature);

// The two octet strings of a DER SignedKey value, pointing into it; nothing when `value` is not
// exactly one such SEQUENCE.
struct SignedKey {
    ByteSpan public_key;
    ByteSpan signature;
};
std::optional<SignedKey> decode_signed_key(ByteSpan value);

// Why a peer's certificate was refused.
enum class CertificateError {
    malformed,  // not DER X.509 (or an extension repeated), or no SignedKey
    not_yet_valid,
    expired,
    missing_extension,
    unknown_critical_extension,  // a critical extension other than the libp2p one
    unsupported_signature_algorithm,
    bad_self_signature,      // the certificate's signature does not verify with its own key
    bad_identity_key,        // the host key in the extension cannot be decoded
    bad_identity_signature,  // the host key did not sign this certificate's key
};

std::string_view to_string(CertificateError error);

// Checks a peer's certificate (DER) at time `now` and returns the PeerId of the host key it
// carries.
std::expected<PeerId, CertificateError> verify_certificate(ByteSpan der, std::time_t now);

}  // namespace p2p::quic
