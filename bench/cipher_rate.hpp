// One core's rate of the ciphers that bound the secured transports, measured in the run that
// uses it as a bound: AES-128-GCM as GnuTLS does it (QUIC packet protection) and
// ChaCha20-Poly1305 as OpenSSL does it (Noise). Each seals records of `record_size` bytes on
// the calling thread for about `duration` and returns bytes per second.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <openssl/evp.h>

namespace bench {

// Seals records with `seal(in, out)` until `duration` has passed; bytes per second.
template <typename Seal>
double seal_rate(std::size_t record_size, std::chrono::duration<double> duration, Seal seal) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::uint8_t> in(record_size, 0x5a), out(record_size + 16);
    const auto start = Clock::now();
    std::uint64_t bytes = 0;
    std::chrono::duration<double> elapsed{};
    do {
        for (int i = 0; i < 64; ++i) seal(in, out);
        bytes += 64 * record_size;
        elapsed = Clock::now() - start;
    } while (elapsed < duration);
    return static_cast<double>(bytes) / elapsed.count();
}

inline double aes_128_gcm_rate(
    std::size_t record_size = 16384,
    std::chrono::duration<double> duration = std::chrono::milliseconds(500)) {
    std::uint8_t key_bytes[16] = {1}, nonce[12] = {2};
    gnutls_datum_t key{key_bytes, sizeof key_bytes};
    gnutls_aead_cipher_hd_t handle;
    if (gnutls_aead_cipher_init(&handle, GNUTLS_CIPHER_AES_128_GCM, &key) != 0) return 0;
    const double rate = seal_rate(record_size, duration, [&](const auto& in, auto& out) {
        std::size_t length = out.size();
        gnutls_aead_cipher_encrypt(handle, nonce, sizeof nonce, nullptr, 0, 16, in.data(),
                                   in.size(), out.data(), &length);
        ++nonce[0];
    });
    gnutls_aead_cipher_deinit(handle);
    return rate;
}

inline double chacha20_poly1305_rate(
    std::size_t record_size = 16384,
    std::chrono::duration<double> duration = std::chrono::milliseconds(500)) {
    std::uint8_t key[32] = {1}, nonce[12] = {2};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx || EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nullptr) != 1)
        return 0;
    const double rate = seal_rate(record_size, duration, [&](const auto& in, auto& out) {
        int length = 0;
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(ctx, out.data(), &length, in.data(), static_cast<int>(in.size()));
        EVP_EncryptFinal_ex(ctx, out.data() + length, &length);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + in.size());
        ++nonce[0];
    });
    EVP_CIPHER_CTX_free(ctx);
    return rate;
}

}  // namespace bench
