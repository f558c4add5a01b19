/*
 * Wraps OpenSSL for Noise key agreement, hashing, key derivation and message encryption. Bad keys,
 * missing randomness and failed authentication come back as an empty optional or false, while
 * failed set-up and sealing calls throw through check. Aead creates a context per direction on
 * first use and then changes only the nonce; both seal overloads run start_seal, seal_part and
 * finish_seal in that order. The caller supplies the nonce and must never seal two messages with
 * the same one under one key.
 */
#include "transport/noise/crypto.hpp"

#include <cstring>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace p2p::noise {
namespace {

// OpenSSL objects have to be released by their own free functions, which the default deleter of
// unique_ptr would not call.
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

// The 96-bit nonce of ChaCha20-Poly1305 in Noise: 32 zero bits, then the counter little-endian.
std::array<std::uint8_t, 12> make_nonce(std::uint64_t n) {
    std::array<std::uint8_t, 12> nonce{};
    // The counter starts at byte 4, lowest byte first: for n = 0x0102, nonce[4] is 02, nonce[5] is
    // 01 and the rest stay zero.
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return nonce;
}

// Failures of set-up calls that cannot fail with valid arguments (allocation aside).
void check(int ok, const char* what) {
    // OpenSSL reports success as exactly 1; 0 and negative values are both failures. Pointer tests
    // passed in as bool convert to 1 or 0.
    if (ok != 1) throw std::runtime_error(std::string("OpenSSL failure in ") + what);
}

}  // namespace

std::optional<DhKeypair> DhKeypair::generate() {
    Key private_key;
    // Any 32 bytes will do as a private key, because X25519 itself fixes the bits that must have
    // set values when it uses the key.
    if (RAND_bytes(private_key.data(), static_cast<int>(private_key.size())) != 1) return {};
    return from_private(private_key);
}

std::optional<DhKeypair> DhKeypair::from_private(const Key& private_key) {
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                             private_key.size()));
    if (!key) return {};
    DhKeypair pair{private_key, {}};
    // Goes in as the size of the buffer and comes back as the number of bytes written, which is
    // why it is compared with key_size afterwards.
    std::size_t length = pair.public_key.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &length) != 1 ||
        length != key_size)
        return {};
    return pair;
}

std::optional<Key> dh(const Key& private_key, const Key& public_key) {
    PkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                             private_key.size()));
    PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(),
                                             public_key.size()));
    if (!own || !peer) return {};
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    // The order is fixed: the context is initialised for derivation, then given the peer's key,
    // and only then can it derive.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
        return {};
    Key shared;
    std::size_t length = shared.size();
    // OpenSSL refuses an all-zero result, which a low-order public key produces.
    if (EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1 || length != key_size) return {};
    return shared;
}

Hash sha256(ByteSpan a, ByteSpan b) {
    Hash out;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    check(ctx != nullptr, "EVP_MD_CTX_new");
    check(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr), "EVP_DigestInit_ex");
    // The two inputs are hashed as one run of bytes with no separator: "ab" and "c" give the same
    // hash as "a" and "bc". Callers that need the boundary to count must fix it by length.
    EVP_DigestUpdate(ctx, a.data(), a.size());
    EVP_DigestUpdate(ctx, b.data(), b.size());
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &length);
    EVP_MD_CTX_free(ctx);
    return out;
}

Hash hmac_sha256(ByteSpan key, ByteSpan a, ByteSpan b) {
    // HMAC over the concatenation a || b, without building it.
    Bytes joined;
    joined.reserve(a.size() + b.size());
    joined.insert(joined.end(), a.begin(), a.end());
    joined.insert(joined.end(), b.begin(), b.end());
    Hash out;
    unsigned int length = 0;
    check(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), joined.data(), joined.size(),
               out.data(), &length) != nullptr,
          "HMAC");
    return out;
}

std::pair<Hash, Hash> hkdf(const Hash& chaining_key, ByteSpan input) {
    // The chaining key is the HMAC key and the input its message; the result then keys both
    // outputs. The second output also covers the first, followed by byte 2, so the two differ. An
    // empty input is valid and derives both from the chaining key alone.
    const Hash temp = hmac_sha256(chaining_key, input);
    const std::uint8_t one = 0x01, two = 0x02;
    const Hash first = hmac_sha256(temp, ByteSpan(&one, 1));
    const Hash second = hmac_sha256(temp, first, ByteSpan(&two, 1));
    return {first, second};
}

void Aead::CtxDeleter::operator()(evp_cipher_ctx_st* ctx) const {
    EVP_CIPHER_CTX_free(ctx);
}

Aead::Aead(const Key& key) : key_(key) {}

Aead::~Aead() = default;
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;

evp_cipher_ctx_st* Aead::start_seal(std::uint64_t n) {
    // Cipher and key are set once per context. The context also holds the state of the message in
    // progress, so one Aead can seal only one message at a time.
    if (!encrypt_) {
        encrypt_.reset(EVP_CIPHER_CTX_new());
        check(encrypt_ != nullptr, "EVP_CIPHER_CTX_new");
        check(EVP_EncryptInit_ex(encrypt_.get(), EVP_chacha20_poly1305(), nullptr, key_.data(),
                                 nullptr),
              "EVP_EncryptInit_ex");
    }
    const auto nonce = make_nonce(n);
    // The null cipher and key keep those already set; only the nonce changes, which starts a new
    // message.
    check(EVP_EncryptInit_ex(encrypt_.get(), nullptr, nullptr, nullptr, nonce.data()),
          "EVP_EncryptInit_ex");
    return encrypt_.get();
}

void Aead::seal_part(evp_cipher_ctx_st* ctx, ByteSpan plaintext, std::uint8_t* out) {
    // An empty part adds nothing to the ciphertext, and its data pointer may be null.
    if (plaintext.empty()) return;
    int length = 0;
    // ChaCha20 is a stream cipher: each call writes as many bytes as it reads, so `length` needs
    // no check and parts of any size can follow one another.
    check(
        EVP_EncryptUpdate(ctx, out, &length, plaintext.data(), static_cast<int>(plaintext.size())),
        "EVP_EncryptUpdate");
}

void Aead::finish_seal(evp_cipher_ctx_st* ctx, std::uint8_t* tag) {
    int length = 0;
    // Final writes no bytes for this cipher, so `tag` only serves as its output pointer. The tag
    // can be fetched only after this call.
    check(EVP_EncryptFinal_ex(ctx, tag, &length), "EVP_EncryptFinal_ex");
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, tag_size, tag), "EVP_CTRL_AEAD_GET_TAG");
}

void Aead::seal(std::uint64_t n, ByteSpan ad, ByteSpan plaintext, std::uint8_t* out) {
    EVP_CIPHER_CTX* ctx = start_seal(n);
    int length = 0;
    if (!ad.empty())
        check(EVP_EncryptUpdate(ctx, nullptr, &length, ad.data(), static_cast<int>(ad.size())),
              "EVP_EncryptUpdate");
    seal_part(ctx, plaintext, out);
    finish_seal(ctx, out + plaintext.size());
}

void Aead::seal(std::uint64_t n, std::span<const ByteSpan> parts, std::uint8_t* out) {
    EVP_CIPHER_CTX* ctx = start_seal(n);
    for (const ByteSpan part : parts) {
        seal_part(ctx, part, out);
        // Parts of 2 and 5 bytes land at offsets 0 and 2, leaving `out` at 7 for the tag: 23 bytes
        // in all.
        out += part.size();
    }
    finish_seal(ctx, out);
}

bool Aead::open(std::uint64_t n, ByteSpan ad, ByteSpan ciphertext, std::uint8_t* out) {
    // Too short to hold a tag. Exactly 16 bytes is a valid empty message, with a body of 0.
    if (ciphertext.size() < tag_size) return false;
    const std::size_t body = ciphertext.size() - tag_size;
    // Keep the tag: `out` may alias the ciphertext and the tag is checked last.
    std::array<std::uint8_t, tag_size> tag;
    std::memcpy(tag.data(), ciphertext.data() + body, tag_size);
    if (!decrypt_) {
        decrypt_.reset(EVP_CIPHER_CTX_new());
        check(decrypt_ != nullptr, "EVP_CIPHER_CTX_new");
        check(EVP_DecryptInit_ex(decrypt_.get(), EVP_chacha20_poly1305(), nullptr, key_.data(),
                                 nullptr),
              "EVP_DecryptInit_ex");
    }
    const auto nonce = make_nonce(n);
    EVP_CIPHER_CTX* ctx = decrypt_.get();
    int length = 0;
    check(EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()), "EVP_DecryptInit_ex");
    if (!ad.empty() &&
        EVP_DecryptUpdate(ctx, nullptr, &length, ad.data(), static_cast<int>(ad.size())) != 1)
        return false;
    // Plaintext is written to `out` before the tag has been checked, so the caller must discard it
    // when the result is false.
    if (body > 0 &&
        EVP_DecryptUpdate(ctx, out, &length, ciphertext.data(), static_cast<int>(body)) != 1)
        return false;
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, tag_size, tag.data()) != 1) return false;
    // Final compares the tag set above with the computed one, and anything but 1 means the message
    // is rejected.
    return EVP_DecryptFinal_ex(ctx, out + body, &length) == 1;
}

}  // namespace p2p::noise
