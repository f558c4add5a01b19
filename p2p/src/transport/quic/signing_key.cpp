/*
 * Lets GnuTLS sign with a private key that OpenSSL holds. The last function parses and checks the
 * key, then wraps it in a GnuTLS key whose callbacks are the three functions above it, with the
 * EVP_PKEY as their userdata. GnuTLS later calls back to ask what the key can do, to sign a
 * digest, and to free the EVP_PKEY when its own key goes.
 */
#include "transport/quic/signing_key.hpp"

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/openssl_ptr.hpp"

namespace p2p::quic {
namespace {

using detail::PkeyCtxPtr;
using detail::PkeyPtr;

// Both identifiers mean ECDSA over SHA-256; the first also fixes the curve, as TLS 1.3 does.
bool supported(unsigned algorithm) {
    return algorithm == GNUTLS_SIGN_ECDSA_SECP256R1_SHA256 || algorithm == GNUTLS_SIGN_ECDSA_SHA256;
}

// The ECDSA signature (DER) of a SHA-256 digest, in memory from gnutls_malloc as GnuTLS frees it.
int sign_hash(gnutls_privkey_t, gnutls_sign_algorithm_t algorithm, void* userdata, unsigned,
              const gnutls_datum_t* hash, gnutls_datum_t* signature) {
    constexpr unsigned sha256_size = 32;
    if (!supported(algorithm) || hash->size != sha256_size)
        return GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM;
    auto* key = static_cast<EVP_PKEY*>(userdata);
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // With a null output this first call only reports the largest size: 72 bytes for P-256, a
    // 2-byte header and two INTEGERs of up to 35. The second call sets size to the length written,
    // often 70 or 71, and that is what goes into the signature.
    std::size_t size = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &size, hash->data, hash->size) != 1)
        return GNUTLS_E_PK_SIGN_FAILED;
    auto* out = static_cast<unsigned char*>(gnutls_malloc(size));
    if (out == nullptr) return GNUTLS_E_MEMORY_ERROR;
    if (EVP_PKEY_sign(ctx.get(), out, &size, hash->data, hash->size) != 1) {
        gnutls_free(out);
        return GNUTLS_E_PK_SIGN_FAILED;
    }
    signature->data = out;
    signature->size = static_cast<unsigned>(size);
    return 0;
}

int info(gnutls_privkey_t, unsigned flags, void*) {
    if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO) return GNUTLS_PK_ECDSA;
    if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO_BITS) return 256;
    if (flags & GNUTLS_PRIVKEY_INFO_SIGN_ALGO) return GNUTLS_SIGN_ECDSA_SECP256R1_SHA256;
    // The algorithm asked about is packed into the flags themselves, so it has to be unpacked
    // before the check.
    if (flags & GNUTLS_PRIVKEY_INFO_HAVE_SIGN_ALGO)
        return supported(GNUTLS_FLAGS_TO_SIGN_ALGO(flags)) ? 1 : 0;
    return GNUTLS_E_UNKNOWN_PK_ALGORITHM;
}

void release(gnutls_privkey_t, void* userdata) {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(userdata));
}

}  // namespace

SigningKey openssl_signing_key(ByteSpan key_der) {
    const unsigned char* p = key_der.data();
    PkeyPtr key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(key_der.size())));
    // d2i_PrivateKey moves p past what it parsed, so bytes left after the key refuse it.
    if (!key || p != key_der.data() + key_der.size()) return nullptr;
    // OpenSSL's name for P-256. Another curve would contradict the 256 bits and the algorithm that
    // info reports.
    char group[32] = {};
    std::size_t group_size = 0;
    if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       &group_size) != 1 ||
        std::strcmp(group, "prime256v1") != 0)
        return nullptr;
    gnutls_privkey_t raw = nullptr;
    if (gnutls_privkey_init(&raw) < 0) return nullptr;
    // Owns the handle from here, so a failed import below frees it.
    SigningKey out(raw);
    if (gnutls_privkey_import_ext4(raw, key.get(), nullptr, sign_hash, nullptr, release, info,
                                   GNUTLS_PRIVKEY_IMPORT_AUTO_RELEASE) < 0)
        return nullptr;
    key.release();  // now released with the GnuTLS key
    return out;
}

}  // namespace p2p::quic
