// The CipherState and SymmetricState objects of the Noise framework, for
// Noise_XX_25519_ChaChaPoly_SHA256.
#pragma once

#include <cstdint>
#include <optional>

#include "transport/noise/crypto.hpp"

namespace p2p::noise {

// A cipher key and its message counter. Empty until a key is set; then every message uses the
// next nonce, so the counter is never reused.
class CipherState {
  public:
    CipherState() = default;
    explicit CipherState(const Key& key) : aead_(Aead(key)) {}

    bool has_key() const { return aead_.has_value(); }
    std::uint64_t nonce() const { return nonce_; }

    // Without a key, the plaintext passes unchanged. `out` receives plaintext.size() (+ tag_size
    // with a key) bytes and may alias the input.
    void encrypt_with_ad(ByteSpan ad, ByteSpan plaintext, std::uint8_t* out);
    // False when authentication fails; the nonce advances only on success.
    bool decrypt_with_ad(ByteSpan ad, ByteSpan ciphertext, std::uint8_t* out);

    // For messages sealed or opened on several threads at once, each with its own nonce (only
    // with a key): the cipher, and the counter moved past `count` nonces used from nonce() on.
    Aead& aead() { return *aead_; }
    void advance(std::uint64_t count) { nonce_ += count; }

  private:
    std::optional<Aead> aead_;
    std::uint64_t nonce_ = 0;
};

class SymmetricState {
  public:
    // InitializeSymmetric(protocol_name) followed by MixHash(prologue).
    SymmetricState(std::string_view protocol_name, ByteSpan prologue);

    void mix_hash(ByteSpan data);
    void mix_key(ByteSpan input_key_material);
    // EncryptAndHash: appends the (encrypted) plaintext to `out`.
    void encrypt_and_hash(ByteSpan plaintext, Bytes& out);
    // DecryptAndHash; nothing when authentication fails.
    std::optional<Bytes> decrypt_and_hash(ByteSpan ciphertext);
    bool has_key() const { return cipher_.has_key(); }
    const Hash& handshake_hash() const { return h_; }

    // The two transport cipher states: the first encrypts what the initiator sends.
    std::pair<CipherState, CipherState> split() const;

  private:
    Hash ck_{};
    Hash h_{};
    CipherState cipher_;
};

}  // namespace p2p::noise
