#include "transport/quic/signing_key.hpp"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include "p2p/core/identity.hpp"
#include "transport/quic/certificate.hpp"

namespace p2p::quic {
namespace {

gnutls_datum_t datum(const Bytes& bytes) {
    return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

TEST(QuicSigningKey, SignaturesVerifyWithTheCertificatesKey) {
    const auto certificate = make_certificate(Keypair::generate_ed25519());
    ASSERT_TRUE(certificate);
    const auto key = openssl_signing_key(certificate->key_der);
    ASSERT_TRUE(key);
    EXPECT_EQ(gnutls_privkey_get_pk_algorithm(key.get(), nullptr), GNUTLS_PK_ECDSA);

    gnutls_pcert_st pcert{};
    const gnutls_datum_t der = datum(certificate->der);
    ASSERT_EQ(gnutls_pcert_import_x509_raw(&pcert, &der, GNUTLS_X509_FMT_DER, 0), 0);

    Bytes digest(32, 0x5a);
    const gnutls_datum_t hash = datum(digest);
    gnutls_datum_t signature{};
    ASSERT_EQ(gnutls_privkey_sign_hash2(key.get(), GNUTLS_SIGN_ECDSA_SECP256R1_SHA256, 0, &hash,
                                        &signature),
              0);
    EXPECT_GE(gnutls_pubkey_verify_hash2(pcert.pubkey, GNUTLS_SIGN_ECDSA_SECP256R1_SHA256, 0, &hash,
                                         &signature),
              0);
    digest[0] ^= 0x01;
    const gnutls_datum_t other = datum(digest);
    EXPECT_LT(gnutls_pubkey_verify_hash2(pcert.pubkey, GNUTLS_SIGN_ECDSA_SECP256R1_SHA256, 0,
                                         &other, &signature),
              0);
    gnutls_free(signature.data);
    // Only the P-256 scheme is offered.
    EXPECT_LT(gnutls_privkey_sign_hash2(key.get(), GNUTLS_SIGN_ECDSA_SECP384R1_SHA384, 0, &hash,
                                        &signature),
              0);
    gnutls_pcert_deinit(&pcert);
}

TEST(QuicSigningKey, RefusesKeysOtherThanP256) {
    gnutls_x509_privkey_t p384 = nullptr;
    gnutls_x509_privkey_init(&p384);
    ASSERT_EQ(gnutls_x509_privkey_generate(p384, GNUTLS_PK_ECDSA,
                                           GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP384R1), 0),
              0);
    gnutls_datum_t out{};
    ASSERT_EQ(gnutls_x509_privkey_export2(p384, GNUTLS_X509_FMT_DER, &out), 0);
    const Bytes p384_der(out.data, out.data + out.size);
    gnutls_free(out.data);
    gnutls_x509_privkey_deinit(p384);

    EXPECT_FALSE(openssl_signing_key(p384_der));
    EXPECT_FALSE(openssl_signing_key(Bytes{0x30, 0x03, 0x02, 0x01, 0x01}));
    EXPECT_FALSE(openssl_signing_key(Bytes{}));
}

}  // namespace
}  // namespace p2p::quic
