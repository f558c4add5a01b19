/*
 * Checks which peer certificates the QUIC transport accepts and which error it gives for the
 * others. Certificates come from make_certificate() or from a builder that creates a key, signs
 * its public half with a libp2p identity, puts that signature in an extension and signs the
 * certificate with its own key. Faults that GnuTLS would not write are made by editing the DER,
 * either with a new signature over the edited bytes or without one. The resulting bytes go to
 * verify_certificate(), which yields the identity's peer id or a CertificateError.
 */
#include "transport/quic/certificate.hpp"

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include "p2p/core/identity.hpp"
#include "p2p/core/peer_id.hpp"
#include "transport/quic/der.hpp"

namespace p2p::quic {
namespace {

constexpr std::time_t day = 24 * 3600;

// `value` holds the DER inside the extension; GnuTLS adds the OCTET STRING around it.
struct Extension {
    std::string oid;
    Bytes value;
    bool critical;
};

// Builds certificates the way a peer might, correct or not: a fresh P-256 key, the validity and
// extensions given, self-signed with SHA-256.
class CertificateBuilder {
  public:
    // A P-256 key signing with SHA-256 unless told otherwise.
    explicit CertificateBuilder(gnutls_pk_algorithm_t algorithm = GNUTLS_PK_ECDSA,
                                unsigned bits = GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1),
                                gnutls_digest_algorithm_t digest = GNUTLS_DIG_SHA256)
        : digest_(digest) {
        gnutls_x509_privkey_init(&x509_key_);
        // For elliptic-curve keys `bits` carries the curve, packed by GNUTLS_CURVE_TO_BITS; for
        // RSA it is the modulus length, such as 2048.
        EXPECT_EQ(gnutls_x509_privkey_generate(x509_key_, algorithm, bits, 0), 0);
        gnutls_privkey_init(&key_);
        // Two handles to one key: the X.509 one goes into the certificate, the abstract one signs
        // both certificates and raw bytes.
        gnutls_privkey_import_x509(key_, x509_key_, 0);
        gnutls_pubkey_t pub;
        gnutls_pubkey_init(&pub);
        gnutls_pubkey_import_privkey(pub, key_, 0, 0);
        gnutls_datum_t out{};
        // This DER is the SubjectPublicKeyInfo, the same bytes that stand in the certificate. The
        // identity signs them, and the off-curve case searches for them.
        gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &out);
        spki_.assign(out.data, out.data + out.size);
        gnutls_free(out.data);
        gnutls_pubkey_deinit(pub);
    }
    ~CertificateBuilder() {
        // key_ was imported without a copy flag and still refers to x509_key_, so it must go
        // first.
        gnutls_privkey_deinit(key_);
        gnutls_x509_privkey_deinit(x509_key_);
    }

    const Bytes& spki() const { return spki_; }

    // `identity`'s signature of a certificate key.
    static Bytes signature(const Keypair& identity, ByteSpan signed_spki) {
        // The signed message is the fixed prefix followed by the key's DER. The key is a
        // parameter, not spki_, so that a test can sign a key other than the certificate's own.
        Bytes message(signed_key_prefix.begin(), signed_key_prefix.end());
        message.insert(message.end(), signed_spki.begin(), signed_spki.end());
        return identity.sign(message);
    }

    // The libp2p extension value in which `identity` signs `signed_spki`.
    static Bytes signed_key(const Keypair& identity, ByteSpan signed_spki) {
        // The host key named and the key that signs are the same identity here; a mismatch needs
        // encode_signed_key() called directly.
        return encode_signed_key(identity.public_key().encode_protobuf(),
                                 signature(identity, signed_spki));
    }

    Bytes build(std::time_t not_before, std::time_t not_after,
                const std::vector<Extension>& extensions) const {
        gnutls_x509_crt_t crt;
        gnutls_x509_crt_init(&crt);
        const unsigned char serial[] = {0x01, 0x02, 0x03};
        // Extensions exist only in version 3 certificates.
        gnutls_x509_crt_set_version(crt, 3);
        gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
        gnutls_x509_crt_set_activation_time(crt, not_before);
        gnutls_x509_crt_set_expiration_time(crt, not_after);
        gnutls_x509_crt_set_key(crt, x509_key_);
        for (const auto& e : extensions)
            EXPECT_EQ(gnutls_x509_crt_set_extension_by_oid(crt, e.oid.c_str(), e.value.data(),
                                                           e.value.size(), e.critical),
                      0);
        // Passing crt as its own issuer makes the certificate self-signed. Signing comes last
        // because it covers all the fields set above.
        EXPECT_EQ(gnutls_x509_crt_privkey_sign(crt, crt, key_, digest_, 0), 0);
        gnutls_datum_t out{};
        gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out);
        Bytes der(out.data, out.data + out.size);
        gnutls_free(out.data);
        gnutls_x509_crt_deinit(crt);
        return der;
    }

    // A copy of `der` whose TBS bytes and signature algorithm have every `from` replaced by `to`
    // (same length), signed again, so that the result is well signed but carries what GnuTLS
    // would not write itself. `outer_algorithm`, when given, replaces the signature algorithm
    // after the TBS.
    Bytes patch_and_resign(const Bytes& der, const Bytes& from, const Bytes& to,
                           std::optional<Bytes> outer_algorithm = std::nullopt) const {
        // A certificate is a SEQUENCE of the TBS, the signature algorithm and the signature.
        // `whole` includes an element's tag and length, so skipping tbs->whole lands on the
        // algorithm. The results are used unchecked: `der` must be well formed, as build() returns
        // it.
        const auto certificate = der::read(der);
        const auto tbs = der::read(certificate->value);
        const auto algorithm = der::read(certificate->value.subspan(tbs->whole.size()));
        const auto patch = [&](ByteSpan bytes) {
            Bytes patched(bytes.begin(), bytes.end());
            // An empty pattern matches everywhere without advancing, so the loop below would never
            // end. It stands for "change nothing, only sign again".
            if (from.empty()) return patched;
            for (auto it = patched.begin();
                 (it = std::search(it, patched.end(), from.begin(), from.end())) != patched.end();)
                it = std::copy(to.begin(), to.end(), it);
            return patched;
        };
        // Patching precedes signing, so the self-signature holds and a refusal has to come from
        // the patched content.
        const Bytes patched = patch(tbs->whole);
        const gnutls_datum_t data{const_cast<unsigned char*>(patched.data()),
                                  static_cast<unsigned>(patched.size())};
        gnutls_datum_t signature{};
        EXPECT_EQ(gnutls_privkey_sign_data(key_, digest_, 0, &data, &signature), 0);
        // A BIT STRING starts with its count of unused bits, here 0.
        Bytes bits{0x00};
        bits.insert(bits.end(), signature.data, signature.data + signature.size);
        gnutls_free(signature.data);
        Bytes contents = patched;
        // Without an explicit outer algorithm the same patch applies here, which keeps the inner
        // and outer identifiers equal.
        const Bytes outer = outer_algorithm.value_or(patch(algorithm->whole));
        contents.insert(contents.end(), outer.begin(), outer.end());
        der::write(contents, der::bit_string_tag, bits);
        Bytes out;
        der::write(out, der::sequence_tag, contents);
        return out;
    }

  private:
    gnutls_x509_privkey_t x509_key_ = nullptr;
    gnutls_privkey_t key_ = nullptr;
    gnutls_digest_algorithm_t digest_;
    Bytes spki_;
};

// Both certificates differ in key and bytes, yet must lead to the same peer id, since that comes
// from the identity alone.
TEST(QuicCertificate, OurCertificateVerifiesAsOurPeerId) {
    const Keypair identity = Keypair::generate_ed25519();
    const auto first = make_certificate(identity);
    const auto second = make_certificate(identity);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->der, second->der);  // a fresh certificate key each time
    for (const auto* certificate : {&*first, &*second}) {
        const auto peer = verify_certificate(certificate->der, std::time(nullptr));
        ASSERT_TRUE(peer) << to_string(peer.error());
        EXPECT_EQ(*peer, identity.peer_id());
    }
}

TEST(QuicCertificate, RejectsCertificatesThatBreakTheRules) {
    const Keypair identity = Keypair::generate_ed25519();
    const Keypair other = Keypair::generate_ed25519();
    const CertificateBuilder builder;
    // Used only for its public key: an identity signature over it is genuine but does not fit a
    // certificate made by `builder`.
    const CertificateBuilder other_key;
    const std::time_t now = std::time(nullptr);
    const Bytes good_value = CertificateBuilder::signed_key(identity, builder.spki());
    const Extension good{signed_key_oid, good_value, true};
    // 1.3.6.1.4.1.53594.1.1 and a same-length placeholder that patch_and_resign turns into it.
    const Bytes oid_der = {0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x83, 0xa2, 0x5a, 0x01, 0x01};
    Bytes placeholder_der = oid_der;
    // With a last arc of 2 instead of 1 the two OIDs differ, so build() can write both extensions;
    // the patch then turns the second into a duplicate of the first.
    placeholder_der.back() = 0x02;

    Bytes corrupted = builder.build(now - day, now + day, {good});
    // The last byte belongs to the signature value, so the structure still parses and only the
    // self-signature fails.
    corrupted.back() ^= 0x01;
    const Bytes well_formed = builder.build(now - day, now + day, {good});
    // ecdsa-with-SHA256 and ecdsa-with-SHA224, which is not accepted; the same length.
    const Bytes ecdsa_sha256 = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
    Bytes ecdsa_sha224 = ecdsa_sha256;
    // patch_and_resign() still signs with SHA-256; only the two identifiers say SHA-224, and the
    // refusal must rest on them.
    ecdsa_sha224.back() = 0x01;
    const Bytes ecdsa_sha384_identifier = {0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86,
                                           0x48, 0xce, 0x3d, 0x04, 0x03, 0x03};
    // The explicit version 3, and version 1 that cannot carry extensions.
    const Bytes version_3 = {0xa0, 0x03, 0x02, 0x01, 0x02};
    // The encoded version counts from zero: 2 means version 3 and 0 means version 1.
    const Bytes version_1 = {0xa0, 0x03, 0x02, 0x01, 0x00};
    Bytes trailing = well_formed;
    // The byte lies after the outer SEQUENCE, whose length does not count it.
    trailing.push_back(0x00);
    Bytes off_curve = well_formed;  // the certificate key's point moved off the curve
    {
        // The key's DER ends with the point's y coordinate. Changing its lowest bit keeps the
        // length but breaks the curve equation. The certificate is not signed again, yet the
        // expected error is malformed rather than bad_self_signature.
        const auto spki = std::search(off_curve.begin(), off_curve.end(), builder.spki().begin(),
                                      builder.spki().end());
        (spki + builder.spki().size() - 1)[0] ^= 0x01;
    }
    Bytes unused_bits = well_formed;  // the BIT STRING of the signature claims unused bits
    {
        const auto certificate = der::read(well_formed);
        const auto tbs = der::read(certificate->value);
        const auto algorithm = der::read(certificate->value.subspan(tbs->whole.size()));
        const auto signature =
            der::read(certificate->value.subspan(tbs->whole.size() + algorithm->whole.size()));
        // The parsed spans point into well_formed, so the pointer difference is an offset that
        // also fits the copy. It addresses the first content byte, the count of unused bits, which
        // goes from 0 to 1.
        unused_bits[signature->value.data() - well_formed.data()] = 0x01;
    }

    Bytes bit_strings;  // SignedKey with BIT STRINGs, as an old draft had it
    {
        // Takes the valid SignedKey apart and rewraps the same key and signature bytes, so that
        // only the element types differ from the accepted form.
        const auto sequence = der::read(good_value);
        const auto key = der::read(sequence->value);
        const auto signature = der::read(sequence->value.subspan(key->whole.size()));
        Bytes contents, key_bits{0x00}, signature_bits{0x00};
        key_bits.insert(key_bits.end(), key->value.begin(), key->value.end());
        signature_bits.insert(signature_bits.end(), signature->value.begin(),
                              signature->value.end());
        der::write(contents, 0x03, key_bits);
        der::write(contents, 0x03, signature_bits);
        der::write(bit_strings, der::sequence_tag, contents);
    }

    // Apart from the named fault the inputs are kept valid where possible, so that the exact error
    // shows which check refused them.
    const struct {
        const char* name;
        Bytes der;
        CertificateError error;
    } cases[] = {
        {"identity signed another certificate key",
         builder.build(
             now - day, now + day,
             {{signed_key_oid, CertificateBuilder::signed_key(identity, other_key.spki()), true}}),
         CertificateError::bad_identity_signature},
        {"extension names another host key than the one that signed",
         builder.build(now - day, now + day,
                       {{signed_key_oid,
                         encode_signed_key(other.public_key().encode_protobuf(),
                                           CertificateBuilder::signature(identity, builder.spki())),
                         true}}),
         CertificateError::bad_identity_signature},
        {"corrupted self-signature", corrupted, CertificateError::bad_self_signature},
        {"no libp2p extension", builder.build(now - day, now + day, {}),
         CertificateError::missing_extension},
        {"libp2p extension twice",
         builder.patch_and_resign(
             builder.build(now - day, now + day,
                           {good, {"1.3.6.1.4.1.53594.1.2", good_value, true}}),
             placeholder_der, oid_der),
         CertificateError::malformed},
        {"unknown critical extension",
         builder.build(now - day, now + day, {good, {"1.3.6.1.4.1.99999.7", {0x05, 0x00}, true}}),
         CertificateError::unknown_critical_extension},
        {"expired", builder.build(now - 2 * day, now - day, {good}), CertificateError::expired},
        {"not yet valid", builder.build(now + day, now + 2 * day, {good}),
         CertificateError::not_yet_valid},
        {"SignedKey of BIT STRINGs",
         builder.build(now - day, now + day, {{signed_key_oid, bit_strings, true}}),
         CertificateError::malformed},
        {"not a certificate", Bytes{0x30, 0x03, 0x02, 0x01, 0x00}, CertificateError::malformed},
        {"bytes after the certificate", trailing, CertificateError::malformed},
        {"signature with unused bits", unused_bits, CertificateError::malformed},
        {"certificate key not on its curve", off_curve, CertificateError::malformed},
        {"version 1 with extensions", builder.patch_and_resign(well_formed, version_3, version_1),
         CertificateError::malformed},
        {"signature algorithm differs inside and outside the TBS",
         builder.patch_and_resign(well_formed, {}, {}, ecdsa_sha384_identifier),
         CertificateError::malformed},
        {"signature algorithm not accepted",
         builder.patch_and_resign(well_formed, ecdsa_sha256, ecdsa_sha224),
         CertificateError::unsupported_signature_algorithm},
    };
    for (const auto& c : cases) {
        // The `now` that set the validity periods is also the time of verification, so a slow run
        // cannot shift a case: "expired" ended exactly one day before it.
        const auto result = verify_certificate(c.der, now);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name << ": " << to_string(result.error());
    }
}

TEST(QuicCertificate, AcceptsTheCertificateKeysPeersMayUse) {
    const Keypair identity = Keypair::generate_ed25519();
    const std::time_t now = std::time(nullptr);
    // The digest signs the certificate only; the identity stays Ed25519 throughout.
    const struct {
        const char* name;
        gnutls_pk_algorithm_t algorithm;
        unsigned bits;
        gnutls_digest_algorithm_t digest;
    } cases[] = {
        {"P-256 with SHA-384", GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1),
         GNUTLS_DIG_SHA384},
        {"P-384", GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP384R1),
         GNUTLS_DIG_SHA384},
        {"Ed25519", GNUTLS_PK_EDDSA_ED25519, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_ED25519),
         GNUTLS_DIG_SHA512},
        {"RSA", GNUTLS_PK_RSA, 2048, GNUTLS_DIG_SHA256},
        {"RSA-PSS", GNUTLS_PK_RSA_PSS, 2048, GNUTLS_DIG_SHA256},
    };
    for (const auto& c : cases) {
        const CertificateBuilder builder(c.algorithm, c.bits, c.digest);
        const Bytes der = builder.build(
            now - day, now + day,
            {{signed_key_oid, CertificateBuilder::signed_key(identity, builder.spki()), true}});
        const auto peer = verify_certificate(der, now);
        ASSERT_TRUE(peer) << c.name << ": " << to_string(peer.error());
        EXPECT_EQ(*peer, identity.peer_id()) << c.name;
        // Accepting a key type is not enough: its signature must really be checked. One flipped
        // bit at the end of the signature has to be noticed for each type.
        Bytes corrupted = der;
        corrupted.back() ^= 0x01;
        const auto refused = verify_certificate(corrupted, now);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error(), CertificateError::bad_self_signature) << c.name;
    }
}

TEST(QuicCertificate, IgnoresUnknownExtensionsThatAreNotCritical) {
    const Keypair identity = Keypair::generate_ed25519();
    const CertificateBuilder builder;
    const std::time_t now = std::time(nullptr);
    // The same extension marked critical is refused in the table above. Here it comes before the
    // libp2p one, so the verifier has to pass over it and go on.
    const Bytes der = builder.build(
        now - day, now + day,
        {{"1.3.6.1.4.1.99999.7", {0x05, 0x00}, false},
         {signed_key_oid, CertificateBuilder::signed_key(identity, builder.spki()), true}});
    const auto peer = verify_certificate(der, now);
    ASSERT_TRUE(peer) << to_string(peer.error());
    EXPECT_EQ(*peer, identity.peer_id());
}

}  // namespace
}  // namespace p2p::quic
