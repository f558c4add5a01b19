/*
 * Keeps the running secrets of a Noise handshake: a transcript hash over the bytes exchanged, a
 * chaining key that takes in each DH result, and a cipher keyed from it. The hash serves as
 * associated data for each encryption, so both sides must make matching calls in the same order,
 * or the next tag fails to verify. split() derives the two transport ciphers from the chaining
 * key.
 */
#include "transport/noise/symmetric_state.hpp"

#include <algorithm>

namespace p2p::noise {

void CipherState::encrypt_with_ad(ByteSpan ad, ByteSpan plaintext, std::uint8_t* out) {
    if (!aead_) {
        std::copy(plaintext.begin(), plaintext.end(), out);
        return;
    }
    aead_->seal(nonce_++, ad, plaintext, out);
}

bool CipherState::decrypt_with_ad(ByteSpan ad, ByteSpan ciphertext, std::uint8_t* out) {
    if (!aead_) {
        std::copy(ciphertext.begin(), ciphertext.end(), out);
        return true;
    }
    if (!aead_->open(nonce_, ad, ciphertext, out)) return false;
    ++nonce_;
    return true;
}

SymmetricState::SymmetricState(std::string_view protocol_name, ByteSpan prologue) {
    const ByteSpan name = as_bytes(protocol_name);
    // The 32-character XX name fills the hash exactly and is copied as it stands; a shorter name
    // would keep h_'s zero bytes as padding.
    if (name.size() <= h_.size()) {
        std::copy(name.begin(), name.end(), h_.begin());
    } else {
        h_ = sha256(name);
    }
    ck_ = h_;
    mix_hash(prologue);
}

void SymmetricState::mix_hash(ByteSpan data) {
    h_ = sha256(h_, data);
}

void SymmetricState::mix_key(ByteSpan input_key_material) {
    const auto [ck, temp_k] = hkdf(ck_, input_key_material);
    ck_ = ck;
    cipher_ = CipherState(temp_k);
}

void SymmetricState::encrypt_and_hash(ByteSpan plaintext, Bytes& out) {
    const std::size_t start = out.size();
    out.resize(start + plaintext.size() + (cipher_.has_key() ? tag_size : 0));
    cipher_.encrypt_with_ad(h_, plaintext, out.data() + start);
    // `out` may already hold an ephemeral key that was hashed separately, so only the bytes from
    // `start` on are mixed in.
    mix_hash(ByteSpan(out).subspan(start));
}

std::optional<Bytes> SymmetricState::decrypt_and_hash(ByteSpan ciphertext) {
    const std::size_t overhead = cipher_.has_key() ? tag_size : 0;
    if (ciphertext.size() < overhead) return {};
    Bytes plaintext(ciphertext.size() - overhead);
    if (!cipher_.decrypt_with_ad(h_, ciphertext, plaintext.data())) return {};
    mix_hash(ciphertext);
    return plaintext;
}

std::pair<CipherState, CipherState> SymmetricState::split() const {
    const auto [k1, k2] = hkdf(ck_, {});
    return {CipherState(k1), CipherState(k2)};
}

}  // namespace p2p::noise
