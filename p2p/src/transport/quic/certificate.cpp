#include "transport/quic/certificate.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "transport/quic/der.hpp"

namespace p2p::quic {
namespace {

struct CrtDeleter { void operator()(gnutls_x509_crt_int* p) const { gnutls_x509_crt_deinit(p); } };
struct X509KeyDeleter { void operator()(gnutls_x509_privkey_int* p) const { gnutls_x509_privkey_deinit(p); } };
struct PrivKeyDeleter { void operator()(gnutls_privkey_st* p) const { gnutls_privkey_deinit(p); } };
struct PubKeyDeleter { void operator()(gnutls_pubkey_st* p) const { gnutls_pubkey_deinit(p); } };
using Crt = std::unique_ptr<gnutls_x509_crt_int, CrtDeleter>;
using X509Key = std::unique_ptr<gnutls_x509_privkey_int, X509KeyDeleter>;
using PrivKey = std::unique_ptr<gnutls_privkey_st, PrivKeyDeleter>;
using PubKey = std::unique_ptr<gnutls_pubkey_st, PubKeyDeleter>;

// Takes over a datum that GnuTLS allocated.
Bytes take(gnutls_datum_t& datum) {
    Bytes out(datum.data, datum.data + datum.size);
    gnutls_free(datum.data);
    datum.data = nullptr;
    return out;
}

gnutls_datum_t datum(ByteSpan bytes) {
    return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

Bytes signed_message(ByteSpan spki) {
    Bytes message(signed_key_prefix.size() + spki.size());
    std::copy(signed_key_prefix.begin(), signed_key_prefix.end(), message.begin());
    std::copy(spki.begin(), spki.end(), message.begin() + signed_key_prefix.size());
    return message;
}

// The DER SubjectPublicKeyInfo of a public key.
std::optional<Bytes> export_spki(gnutls_pubkey_t key) {
    gnutls_datum_t out{};
    if (gnutls_pubkey_export2(key, GNUTLS_X509_FMT_DER, &out) < 0) return std::nullopt;
    return take(out);
}

bool allowed_signature_algorithm(int algorithm) {
    switch (algorithm) {
        case GNUTLS_SIGN_ECDSA_SHA256:
        case GNUTLS_SIGN_ECDSA_SHA384:
        case GNUTLS_SIGN_ECDSA_SHA512:
        case GNUTLS_SIGN_EDDSA_ED25519:
        case GNUTLS_SIGN_EDDSA_ED448:
        case GNUTLS_SIGN_RSA_SHA256:
        case GNUTLS_SIGN_RSA_SHA384:
        case GNUTLS_SIGN_RSA_SHA512:
        case GNUTLS_SIGN_RSA_PSS_SHA256:
        case GNUTLS_SIGN_RSA_PSS_SHA384:
        case GNUTLS_SIGN_RSA_PSS_SHA512:
        case GNUTLS_SIGN_RSA_PSS_RSAE_SHA256:
        case GNUTLS_SIGN_RSA_PSS_RSAE_SHA384:
        case GNUTLS_SIGN_RSA_PSS_RSAE_SHA512:
            return true;
        default:
            return false;
    }
}

// The tbsCertificate element (with its header) of a DER certificate.
std::optional<ByteSpan> tbs_bytes(ByteSpan der) {
    auto certificate = der::read(der);
    if (!certificate || certificate->tag != der::sequence_tag || certificate->whole.size() != der.size())
        return std::nullopt;
    auto tbs = der::read(certificate->value);
    if (!tbs || tbs->tag != der::sequence_tag) return std::nullopt;
    return tbs->whole;
}

struct SignedKey {
    ByteSpan public_key;
    ByteSpan signature;
};

std::optional<SignedKey> decode_signed_key(ByteSpan value) {
    auto sequence = der::read(value);
    if (!sequence || sequence->tag != der::sequence_tag || sequence->whole.size() != value.size())
        return std::nullopt;
    auto key = der::read(sequence->value);
    if (!key || key->tag != der::octet_string_tag) return std::nullopt;
    auto signature = der::read(sequence->value.subspan(key->whole.size()));
    if (!signature || signature->tag != der::octet_string_tag ||
        key->whole.size() + signature->whole.size() != sequence->value.size())
        return std::nullopt;
    return SignedKey{key->value, signature->value};
}

}  // namespace

Bytes encode_signed_key(ByteSpan public_key_protobuf, ByteSpan signature) {
    Bytes contents;
    der::write(contents, der::octet_string_tag, public_key_protobuf);
    der::write(contents, der::octet_string_tag, signature);
    Bytes out;
    der::write(out, der::sequence_tag, contents);
    return out;
}

Result<Certificate> make_certificate(const Keypair& identity) {
    const auto failed = fail(Errc::handshake_failed);
    gnutls_x509_privkey_t raw_key = nullptr;
    if (gnutls_x509_privkey_init(&raw_key) < 0) return failed;
    X509Key key(raw_key);
    if (gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                     GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) < 0)
        return failed;

    gnutls_privkey_t raw_priv = nullptr;
    gnutls_pubkey_t raw_pub = nullptr;
    if (gnutls_privkey_init(&raw_priv) < 0) return failed;
    PrivKey priv(raw_priv);
    if (gnutls_privkey_import_x509(priv.get(), key.get(), 0) < 0) return failed;
    if (gnutls_pubkey_init(&raw_pub) < 0) return failed;
    PubKey pub(raw_pub);
    if (gnutls_pubkey_import_privkey(pub.get(), priv.get(), 0, 0) < 0) return failed;
    auto spki = export_spki(pub.get());
    if (!spki) return failed;

    const Bytes extension =
        encode_signed_key(identity.public_key().encode_protobuf(), identity.sign(signed_message(*spki)));

    gnutls_x509_crt_t raw_crt = nullptr;
    if (gnutls_x509_crt_init(&raw_crt) < 0) return failed;
    Crt crt(raw_crt);
    std::array<unsigned char, 16> serial{};
    if (gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size()) < 0) return failed;
    serial[0] = (serial[0] & 0x7f) | 0x01;  // positive and without a leading zero byte
    const std::time_t now = std::time(nullptr);
    constexpr std::time_t hour = 3600;
    constexpr std::time_t century = std::time_t{100} * 365 * 24 * hour;
    if (gnutls_x509_crt_set_version(crt.get(), 3) < 0 ||
        gnutls_x509_crt_set_serial(crt.get(), serial.data(), serial.size()) < 0 ||
        gnutls_x509_crt_set_activation_time(crt.get(), now - hour) < 0 ||
        gnutls_x509_crt_set_expiration_time(crt.get(), now + century) < 0 ||
        gnutls_x509_crt_set_key(crt.get(), key.get()) < 0 ||
        gnutls_x509_crt_set_extension_by_oid(crt.get(), signed_key_oid, extension.data(),
                                             extension.size(), 1) < 0 ||
        gnutls_x509_crt_privkey_sign(crt.get(), crt.get(), priv.get(), GNUTLS_DIG_SHA256, 0) < 0)
        return failed;

    gnutls_datum_t crt_der{}, key_der{};
    if (gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &crt_der) < 0) return failed;
    Certificate out{take(crt_der), {}};
    if (gnutls_x509_privkey_export2(key.get(), GNUTLS_X509_FMT_DER, &key_der) < 0) return failed;
    out.key_der = take(key_der);
    return out;
}

std::string_view to_string(CertificateError error) {
    switch (error) {
        case CertificateError::malformed: return "malformed certificate";
        case CertificateError::not_yet_valid: return "certificate not yet valid";
        case CertificateError::expired: return "certificate expired";
        case CertificateError::missing_extension: return "certificate lacks the libp2p extension";
        case CertificateError::unknown_critical_extension: return "certificate has an unknown critical extension";
        case CertificateError::unsupported_signature_algorithm: return "unsupported certificate signature algorithm";
        case CertificateError::bad_self_signature: return "certificate self-signature does not verify";
        case CertificateError::bad_identity_key: return "certificate carries an invalid host key";
        case CertificateError::bad_identity_signature: return "host key signature does not verify";
    }
    return "certificate rejected";
}

std::expected<PeerId, CertificateError> verify_certificate(ByteSpan der, std::time_t now) {
    using enum CertificateError;
    const auto tbs = tbs_bytes(der);
    if (!tbs) return std::unexpected(malformed);
    gnutls_x509_crt_t raw_crt = nullptr;
    if (gnutls_x509_crt_init(&raw_crt) < 0) return std::unexpected(malformed);
    Crt crt(raw_crt);
    const gnutls_datum_t der_datum = datum(der);
    // The import also refuses a certificate that repeats an extension.
    if (gnutls_x509_crt_import(crt.get(), &der_datum, GNUTLS_X509_FMT_DER) < 0)
        return std::unexpected(malformed);

    const std::time_t not_before = gnutls_x509_crt_get_activation_time(crt.get());
    const std::time_t not_after = gnutls_x509_crt_get_expiration_time(crt.get());
    if (not_before == static_cast<std::time_t>(-1) || not_after == static_cast<std::time_t>(-1))
        return std::unexpected(malformed);
    if (now < not_before) return std::unexpected(not_yet_valid);
    if (now > not_after) return std::unexpected(expired);

    std::optional<Bytes> extension;
    for (unsigned index = 0;; ++index) {
        char oid[128];
        std::size_t oid_size = sizeof oid;
        unsigned critical = 0;
        const int rc = gnutls_x509_crt_get_extension_info(crt.get(), index, oid, &oid_size, &critical);
        if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
        if (rc < 0) return std::unexpected(malformed);
        if (std::string_view(oid) == signed_key_oid) {
            if (extension) return std::unexpected(malformed);
            gnutls_datum_t value{};
            if (gnutls_x509_crt_get_extension_data2(crt.get(), index, &value) < 0)
                return std::unexpected(malformed);
            extension = take(value);
        } else if (critical) {
            return std::unexpected(unknown_critical_extension);
        }
    }
    if (!extension) return std::unexpected(missing_extension);

    const int algorithm = gnutls_x509_crt_get_signature_algorithm(crt.get());
    if (!allowed_signature_algorithm(algorithm)) return std::unexpected(unsupported_signature_algorithm);

    // The self-signature is checked here over the TBS bytes: GnuTLS's own chain verification
    // has accepted self-signed certificates whose signature was corrupted.
    gnutls_pubkey_t raw_pub = nullptr;
    if (gnutls_pubkey_init(&raw_pub) < 0) return std::unexpected(malformed);
    PubKey pub(raw_pub);
    if (gnutls_pubkey_import_x509(pub.get(), crt.get(), 0) < 0) return std::unexpected(malformed);
    Bytes signature(1024);
    std::size_t signature_size = signature.size();
    if (gnutls_x509_crt_get_signature(crt.get(), reinterpret_cast<char*>(signature.data()),
                                      &signature_size) < 0)
        return std::unexpected(malformed);
    signature.resize(signature_size);
    const gnutls_datum_t tbs_datum = datum(*tbs);
    const gnutls_datum_t signature_datum = datum(signature);
    if (gnutls_pubkey_verify_data2(pub.get(), static_cast<gnutls_sign_algorithm_t>(algorithm), 0,
                                   &tbs_datum, &signature_datum) < 0)
        return std::unexpected(bad_self_signature);

    const auto signed_key = decode_signed_key(*extension);
    if (!signed_key) return std::unexpected(malformed);
    auto host_key = PublicKey::decode_protobuf(signed_key->public_key);
    if (!host_key) return std::unexpected(bad_identity_key);
    const auto spki = export_spki(pub.get());
    if (!spki) return std::unexpected(malformed);
    if (!host_key->verify(signed_message(*spki), signed_key->signature))
        return std::unexpected(bad_identity_signature);
    return host_key->to_peer_id();
}

}  // namespace p2p::quic
