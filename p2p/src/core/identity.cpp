/*
 * Implements libp2p keys on top of OpenSSL: public keys of four types that verify signatures, and
 * key pairs that are Ed25519 only. Both classes hold plain bytes, not OpenSSL handles; verify()
 * and sign() build a fresh key object from them on each call. Keys arriving as protobuf pass
 * through decode_key_message() and are then checked for their type before an object is made.
 * Malformed input comes back as Errc::invalid_key or as the decoder's error, while OpenSSL failing
 * at its own work throws std::runtime_error.
 */
#include "p2p/core/identity.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "key_message.hpp"
#include "openssl_key.hpp"
#include "openssl_ptr.hpp"
#include "p2p/core/peer_id.hpp"

namespace p2p {
namespace {

using detail::MdCtxPtr;
using detail::PkeyCtxPtr;
using detail::PkeyPtr;

// The length of the seed and of the public key alike, which is why one constant serves for both.
constexpr std::size_t ed25519_size = 32;
constexpr std::size_t ed25519_signature_size = 64;
// Smaller RSA keys are weak; larger ones make every verification a denial of service.
constexpr int min_rsa_bits = 2048;
constexpr int max_rsa_bits = 8192;

// The DER structure names its own algorithm, so that is compared with the type the message
// claimed: an EC key labelled as RSA gives null.
PkeyPtr load_der_public_key(ByteSpan der, int expected_type) {
    auto key = detail::spki_public_key(der);
    if (!key || EVP_PKEY_get_base_id(key.get()) != expected_type) return nullptr;
    return key;
}

PkeyPtr load_secp256k1_public_key(ByteSpan point) {
    // The compressed (33 bytes) or uncompressed (65 bytes) SEC 1 point.
    if (point.size() != 33 && point.size() != 65) return nullptr;
    auto key = detail::ec_public_key("secp256k1", point);
    if (!key) return nullptr;
    // Asks OpenSSL to validate the public point itself, beyond the length test above; 1 is its
    // only success result.
    PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
    return key;
}

// The OpenSSL key for a libp2p public key, or null when the data is not a valid key of its type.
PkeyPtr load_public_key(KeyType type, ByteSpan data) {
    switch (type) {
        case KeyType::Ed25519:
            return detail::ed25519_public_key(data);
        case KeyType::Secp256k1:
            return load_secp256k1_public_key(data);
        case KeyType::Ecdsa:
            return load_der_public_key(data, EVP_PKEY_EC);
        case KeyType::Rsa: {
            auto key = load_der_public_key(data, EVP_PKEY_RSA);
            if (!key) return nullptr;
            // Both limits are inclusive: 2048 and 8192 bits pass, 1024 and 16384 do not.
            const int bits = EVP_PKEY_get_bits(key.get());
            if (bits < min_rsa_bits || bits > max_rsa_bits) return nullptr;
            return key;
        }
    }
    // Reached only when type holds a number that is not one of the enumerators.
    return nullptr;
}

// Whether `data` is a valid key of its type. Every 32 bytes are an Ed25519 key to OpenSSL (it
// decodes the point when verifying), so that type needs no key made here.
bool valid_public_key(KeyType type, ByteSpan data) {
    if (type == KeyType::Ed25519) return data.size() == ed25519_size;
    return load_public_key(type, data) != nullptr;
}

PkeyPtr ed25519_private_key(ByteSpan seed) {
    return PkeyPtr(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

// The size is checked as well as the return code, so the result is exactly 32 bytes or an
// exception.
Bytes raw_public_key(EVP_PKEY* key) {
    Bytes out(ed25519_size);
    std::size_t size = out.size();
    if (EVP_PKEY_get_raw_public_key(key, out.data(), &size) != 1 || size != ed25519_size) {
        throw std::runtime_error("OpenSSL could not export an Ed25519 public key");
    }
    return out;
}

}  // namespace

PublicKey::PublicKey(KeyType type, Bytes data) : type_(type), data_(std::move(data)) {}

Bytes PublicKey::encode_protobuf() const {
    return detail::encode_key_message(type_, data_);
}

// The decoded message only points into `encoded`, so the key bytes are copied to let the PublicKey
// outlive the input.
Result<PublicKey> PublicKey::decode_protobuf(ByteSpan encoded) {
    auto message = detail::decode_key_message(encoded);
    if (!message) return fail(message.error());
    if (!valid_public_key(message->type, message->data)) return fail(Errc::invalid_key);
    return PublicKey(message->type, Bytes(message->data.begin(), message->data.end()));
}

bool PublicKey::verify(ByteSpan message, ByteSpan signature) const {
    auto key = load_public_key(type_, data_);
    // Ed25519 hashes internally; the other types sign the SHA-256 of the message.
    const EVP_MD* digest = type_ == KeyType::Ed25519 ? nullptr : EVP_sha256();
    // A key that does not load makes the answer false, and the short circuit keeps a null key away
    // from verify_signature().
    return key && detail::verify_signature(key.get(), digest, message, signature);
}

PeerId PublicKey::to_peer_id() const {
    return PeerId::from_public_key(*this);
}

// Does not check that the two halves belong together. Both callers, generate_ed25519() and
// from_ed25519_seed(), derive the public key from the seed's own OpenSSL key, and any new caller
// must do the same.
Keypair::Keypair(Bytes seed, PublicKey public_key)
    : seed_(std::move(seed)), public_key_(std::move(public_key)) {}

Keypair Keypair::generate_ed25519() {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) throw std::runtime_error("OpenSSL could not generate an Ed25519 key");
    Bytes seed(ed25519_size);
    // An in-out argument: the buffer's capacity going in, the number of bytes written coming out.
    std::size_t size = seed.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &size) != 1 || size != ed25519_size) {
        throw std::runtime_error("OpenSSL could not export an Ed25519 private key");
    }
    return Keypair(std::move(seed), PublicKey(KeyType::Ed25519, raw_public_key(key.get())));
}

Result<Keypair> Keypair::from_ed25519_seed(ByteSpan seed) {
    if (seed.size() != ed25519_size) return fail(Errc::invalid_key);
    auto key = ed25519_private_key(seed);
    if (!key) return fail(Errc::invalid_key);
    return Keypair(Bytes(seed.begin(), seed.end()),
                   PublicKey(KeyType::Ed25519, raw_public_key(key.get())));
}

// Accepts 64 bytes (seed in 0-31, public key in 32-63) or 96 bytes, where 64-95 must repeat the
// public key. The stored public key is never taken on its word: it is derived again from the seed
// and compared, since otherwise the pair could announce a PeerId that its own signatures do not
// match.
Result<Keypair> Keypair::decode_protobuf(ByteSpan encoded) {
    auto message = detail::decode_key_message(encoded);
    if (!message) return fail(message.error());
    const ByteSpan data = message->data;
    // seed ‖ public key, or the older seed ‖ public key ‖ public key.
    if (message->type != KeyType::Ed25519 ||
        (data.size() != 2 * ed25519_size && data.size() != 3 * ed25519_size)) {
        return fail(Errc::invalid_key);
    }
    const ByteSpan public_part = data.subspan(ed25519_size, ed25519_size);
    if (data.size() == 3 * ed25519_size &&
        !std::ranges::equal(public_part, data.subspan(2 * ed25519_size))) {
        return fail(Errc::invalid_key);
    }
    auto keypair = from_ed25519_seed(data.first(ed25519_size));
    if (!keypair) return fail(keypair.error());
    if (!std::ranges::equal(keypair->public_key().data(), public_part)) {
        return fail(Errc::invalid_key);
    }
    return keypair;
}

// Writes the 64-byte form, seed then public key, which decode_protobuf() reads back; with two
// tags, the type and a one-byte length that makes 68 bytes. The result contains the private seed,
// so the caller has to treat it as a secret.
Bytes Keypair::encode_protobuf() const {
    Bytes data = seed_;
    data.insert(data.end(), public_key_.data().begin(), public_key_.data().end());
    Bytes encoded = detail::encode_key_message(KeyType::Ed25519, data);
    // Wipes the temporary copy of the seed before its memory is freed. OPENSSL_cleanse is used
    // because a compiler may drop a plain memset on a buffer that is not read again.
    OPENSSL_cleanse(data.data(), data.size());
    return encoded;
}

PeerId Keypair::peer_id() const {
    return public_key_.to_peer_id();
}

Bytes Keypair::sign(ByteSpan message) const {
    auto key = ed25519_private_key(seed_);
    MdCtxPtr ctx(EVP_MD_CTX_new());
    Bytes signature(ed25519_signature_size);
    std::size_t size = signature.size();
    // The digest argument stays null because Ed25519 hashes internally, and signing is the
    // one-shot EVP_DigestSign because OpenSSL has no piecewise update for it. The null tests come
    // first so that neither call sees a missing key or context.
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) != 1 ||
        size != ed25519_signature_size) {
        throw std::runtime_error("OpenSSL could not sign with Ed25519");
    }
    return signature;
}

}  // namespace p2p
