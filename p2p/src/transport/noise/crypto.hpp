// The primitives of Noise_XX_25519_ChaChaPoly_SHA256, all from OpenSSL's libcrypto: X25519,
// ChaCha20-Poly1305 (IETF, 96-bit nonce), SHA-256, HMAC-SHA256 and the two-output HKDF of Noise.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "p2p/core/bytes.hpp"
#include "p2p/core/error.hpp"

struct evp_cipher_ctx_st;

namespace p2p::noise {

inline constexpr std::size_t key_size = 32;  // X25519 keys, cipher keys, hash output
inline constexpr std::size_t tag_size = 16;  // Poly1305 tag

using Key = std::array<std::uint8_t, key_size>;
using Hash = std::array<std::uint8_t, key_size>;

// An X25519 keypair.
struct DhKeypair {
    Key private_key;
    Key public_key;

    // From the system's random source; nothing when OpenSSL has no randomness to give.
    static std::optional<DhKeypair> generate();
    // From a given private key (the fixed keys of test vectors).
    static std::optional<DhKeypair> from_private(const Key& private_key);
};

// X25519(private, public). Fails for a low-order public key (an all-zero shared secret).
std::optional<Key> dh(const Key& private_key, const Key& public_key);

Hash sha256(ByteSpan a, ByteSpan b = {});
Hash hmac_sha256(ByteSpan key, ByteSpan a, ByteSpan b = {});

// HKDF(chaining_key, input) of Noise: two 32-byte outputs.
std::pair<Hash, Hash> hkdf(const Hash& chaining_key, ByteSpan input);

// ChaCha20-Poly1305 with one key, reused for many messages. Each direction's context is set up
// once, when it is first used: a transport key only ever seals or only ever opens, so it holds
// one context.
class Aead {
  public:
    explicit Aead(const Key& key);
    ~Aead();
    Aead(Aead&&) noexcept;
    Aead& operator=(Aead&&) noexcept;

    // The same key with contexts of its own, for use on another thread.
    Aead twin() const { return Aead(key_); }

    // Writes plaintext.size() + tag_size bytes to `out` (which may alias plaintext exactly).
    void seal(std::uint64_t nonce, ByteSpan ad, ByteSpan plaintext, std::uint8_t* out);
    // Seals the concatenation of `parts` (no associated data): writes its size + tag_size bytes
    // to `out`, which must not overlap any part.
    void seal(std::uint64_t nonce, std::span<const ByteSpan> parts, std::uint8_t* out);
    // Writes ciphertext.size() - tag_size bytes to `out` (which may alias ciphertext); false
    // when the tag does not authenticate the message.
    bool open(std::uint64_t nonce, ByteSpan ad, ByteSpan ciphertext, std::uint8_t* out);

  private:
    // The sealing context, set for a message with nonce `n`.
    evp_cipher_ctx_st* start_seal(std::uint64_t n);
    // Encrypts `plaintext` into `out` as the next part of the message being sealed.
    static void seal_part(evp_cipher_ctx_st* ctx, ByteSpan plaintext, std::uint8_t* out);
    // Ends the message being sealed: its tag goes to `tag`.
    static void finish_seal(evp_cipher_ctx_st* ctx, std::uint8_t* tag);

    struct CtxDeleter {
        void operator()(evp_cipher_ctx_st* ctx) const;
    };
    Key key_;
    std::unique_ptr<evp_cipher_ctx_st, CtxDeleter> encrypt_;
    std::unique_ptr<evp_cipher_ctx_st, CtxDeleter> decrypt_;
};

}  // namespace p2p::noise
