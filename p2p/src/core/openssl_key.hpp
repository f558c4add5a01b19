// Public keys for OpenSSL made from their raw encodings, and signature checks with them. OpenSSL 3
// looks its key managers up by name whenever a key is made from scratch; these keep one key
// factory per thread instead, so a handshake pays for the key's own decoding only.
#pragma once

#include "openssl_ptr.hpp"
#include "p2p/core/bytes.hpp"

namespace p2p::detail {

// The Ed25519 public key of 32 raw bytes; null for another length.
PkeyPtr ed25519_public_key(ByteSpan raw);

// The EC public key of SEC 1 `point` (compressed or not) on the curve named `group`
// ("prime256v1", "secp256k1"); null when the point is not on that curve.
PkeyPtr ec_public_key(const char* group, ByteSpan point);

// The public key of a DER SubjectPublicKeyInfo of any type OpenSSL knows, which must fill
// `der` exactly; null otherwise. Slower than the two above (OpenSSL's generic decoders).
PkeyPtr spki_public_key(ByteSpan der);

// True when `signature` over `message` verifies with `key`, hashing with `digest` first
// (null for EdDSA, which hashes internally).
bool verify_signature(EVP_PKEY* key, const EVP_MD* digest, ByteSpan message, ByteSpan signature);

}  // namespace p2p::detail
