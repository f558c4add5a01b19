// Identity keys of libp2p peers (the libp2p peer-ids document): the protobuf PublicKey/PrivateKey
// encodings, Ed25519 keypairs of our own, and signature verification for the key types other
// implementations use (Ed25519, secp256k1, ECDSA P-256, RSA).
#pragma once

#include <memory>

#include "p2p/core/bytes.hpp"
#include "p2p/core/error.hpp"

namespace p2p {

class PeerId;

// Key types as numbered in the libp2p KeyType protobuf enum.
enum class KeyType : std::uint8_t { Rsa = 0, Ed25519 = 1, Secp256k1 = 2, Ecdsa = 3 };

// A public key of any supported type, as carried in the protobuf PublicKey message.
class PublicKey {
  public:
    PublicKey(KeyType type, Bytes data);

    KeyType type() const { return type_; }
    // The key's own encoding: 32 raw bytes for Ed25519, 33 compressed bytes for secp256k1,
    // DER SubjectPublicKeyInfo for ECDSA, DER PKIX for RSA.
    const Bytes& data() const { return data_; }

    // The deterministic protobuf encoding (field 1 Type, field 2 Data).
    Bytes encode_protobuf() const;
    // Fails with Errc::invalid_key on malformed input, an unknown key type, or data that is no
    // valid key of its type (a point off the curve, an RSA key outside 2048..8192 bits).
    static Result<PublicKey> decode_protobuf(ByteSpan encoded);

    // True when `signature` is this key's valid signature over `message`: plain Ed25519, or
    // over the SHA-256 of `message` for the others (DER ECDSA for secp256k1 and ECDSA,
    // PKCS#1 v1.5 for RSA).
    bool verify(ByteSpan message, ByteSpan signature) const;

    PeerId to_peer_id() const;

    friend bool operator==(const PublicKey&, const PublicKey&) = default;

  private:
    KeyType type_;
    Bytes data_;
};

// An Ed25519 keypair: the identity of our own node. Copyable; the seed stays in memory.
class Keypair {
  public:
    // A fresh keypair from the system's random source (OpenSSL's DRBG). Throws
    // std::runtime_error only if OpenSSL itself fails, which leaves nothing to recover.
    static Keypair generate_ed25519();
    // From the 32-byte Ed25519 seed (private key); Errc::invalid_key when it is not 32 bytes.
    static Result<Keypair> from_ed25519_seed(ByteSpan seed);
    // The protobuf PrivateKey encoding of an Ed25519 key (64 bytes: seed then public key; the
    // older 96-byte form with the public key twice is accepted). Errc::invalid_key for other key
    // types or when the public key does not belong to the seed.
    static Result<Keypair> decode_protobuf(ByteSpan encoded);
    Bytes encode_protobuf() const;

    const PublicKey& public_key() const { return public_key_; }
    PeerId peer_id() const;
    // The Ed25519 signature (64 bytes) over `message`.
    Bytes sign(ByteSpan message) const;

  private:
    Keypair(Bytes seed, PublicKey public_key);
    Bytes seed_;
    PublicKey public_key_;
};

}  // namespace p2p
