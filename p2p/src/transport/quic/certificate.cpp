/*
 * Makes and checks self-signed certificates that tie a short-lived TLS key to a libp2p identity.
 * make_certificate generates the key with GnuTLS, has the identity sign its public half and stores
 * that signature in an extension. verify_certificate goes the other way: it parses, checks dates
 * and extensions, verifies the self-signature with OpenSSL and then the identity's signature, and
 * returns the peer id. Both build the signed bytes with signed_message, so the two sides agree on
 * them.
 */
#include "transport/quic/certificate.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/openssl_key.hpp"
#include "transport/quic/der.hpp"
#include "transport/quic/x509.hpp"

namespace p2p::quic {
namespace {

using namespace std::string_view_literals;

// The contents of the OBJECT IDENTIFIER 1.3.6.1.4.1.53594.1.1.
constexpr std::string_view signed_key_oid_der = "\x2b\x06\x01\x04\x01\x83\xa2\x5a\x01\x01"sv;

// The GnuTLS handle types are pointers to these structs, so a unique_ptr with the matching deleter
// can own a handle and release it on each early return.
struct CrtDeleter {
    void operator()(gnutls_x509_crt_int* p) const { gnutls_x509_crt_deinit(p); }
};
struct X509KeyDeleter {
    void operator()(gnutls_x509_privkey_int* p) const { gnutls_x509_privkey_deinit(p); }
};
struct PrivKeyDeleter {
    void operator()(gnutls_privkey_st* p) const { gnutls_privkey_deinit(p); }
};
struct PubKeyDeleter {
    void operator()(gnutls_pubkey_st* p) const { gnutls_pubkey_deinit(p); }
};
using Crt = std::unique_ptr<gnutls_x509_crt_int, CrtDeleter>;
using X509Key = std::unique_ptr<gnutls_x509_privkey_int, X509KeyDeleter>;
using PrivKey = std::unique_ptr<gnutls_privkey_st, PrivKeyDeleter>;
using PubKey = std::unique_ptr<gnutls_pubkey_st, PubKeyDeleter>;

// Takes over a datum that GnuTLS allocated.
Bytes take(gnutls_datum_t& datum) {
    Bytes out(datum.data, datum.data + datum.size);
    // The memory belongs to GnuTLS's allocator and has to go back through gnutls_free, hence the
    // copy above.
    gnutls_free(datum.data);
    datum.data = nullptr;
    return out;
}

// Builds what the identity key signs: a fixed prefix, then the certificate's public key. The
// prefix keeps the signature from being valid for the bare key bytes or for another protocol's
// messages.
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

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The signature algorithms a peer's certificate may be signed with, by the contents of their
// OBJECT IDENTIFIER.
enum class Scheme { ecdsa, eddsa, rsa, rsa_pss };
// `digest` holds the function rather than its result because the OpenSSL getters cannot be called
// in a constant expression, and the table below is constexpr.
struct SignatureAlgorithm {
    std::string_view oid;
    Scheme scheme;
    const EVP_MD* (*digest)();  // null where the scheme hashes itself or names its hash
    int key_type;               // the key type the scheme needs (RSASSA-PSS: checked by OpenSSL)
};
// This is an allow-list: a certificate signed with an algorithm that has no row here is rejected.
// A new scheme also needs its own case in find_signature_algorithm.
constexpr SignatureAlgorithm signature_algorithms[] = {
    {"\x2a\x86\x48\xce\x3d\x04\x03\x02"sv, Scheme::ecdsa, EVP_sha256, EVP_PKEY_EC},
    {"\x2a\x86\x48\xce\x3d\x04\x03\x03"sv, Scheme::ecdsa, EVP_sha384, EVP_PKEY_EC},
    {"\x2a\x86\x48\xce\x3d\x04\x03\x04"sv, Scheme::ecdsa, EVP_sha512, EVP_PKEY_EC},
    {"\x2b\x65\x70"sv, Scheme::eddsa, nullptr, EVP_PKEY_ED25519},
    {"\x2b\x65\x71"sv, Scheme::eddsa, nullptr, EVP_PKEY_ED448},
    {"\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0b"sv, Scheme::rsa, EVP_sha256, EVP_PKEY_RSA},
    {"\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0c"sv, Scheme::rsa, EVP_sha384, EVP_PKEY_RSA},
    {"\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0d"sv, Scheme::rsa, EVP_sha512, EVP_PKEY_RSA},
    {"\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0a"sv, Scheme::rsa_pss, nullptr, EVP_PKEY_RSA},
};

// The allowed algorithm that the AlgorithmIdentifier `identifier` names, with the parameters its
// scheme allows: none for ECDSA and EdDSA, none or NULL for RSA; RSASSA-PSS parameters are left to
// OpenSSL's certificate verification.
const SignatureAlgorithm* find_signature_algorithm(ByteSpan identifier) {
    auto sequence = der::read(identifier);
    if (!sequence) return nullptr;
    der::Reader fields(sequence->value);
    auto oid = fields.take(der::oid_tag);
    if (!oid) return nullptr;
    for (const auto& algorithm : signature_algorithms) {
        if (!std::ranges::equal(oid->value, as_bytes(algorithm.oid))) continue;
        switch (algorithm.scheme) {
            case Scheme::ecdsa:
            case Scheme::eddsa:
                break;
            case Scheme::rsa:
                // The parameter may be absent, but if a NULL is present it must have no contents.
                if (auto null = fields.take(der::null_tag); null && !null->value.empty())
                    return nullptr;
                break;
            case Scheme::rsa_pss:
                // Returns before the at_end() test, since parameters are expected to follow the
                // identifier here.
                return &algorithm;
        }
        // For ECDSA and EdDSA nothing has been read after the identifier, so even a NULL parameter
        // leaves the reader short of the end and the algorithm is refused.
        return fields.at_end() ? &algorithm : nullptr;
    }
    return nullptr;
}

// SubjectPublicKeyInfo prefixes of the certificate keys that libp2p peers use, followed by the
// key's bytes: an uncompressed P-256 point or a raw Ed25519 key.
constexpr std::string_view p256_spki_prefix =
    "\x30\x59\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07\x03\x42\x00"sv;
// One format byte and two 32-byte coordinates: 1 + 32 + 32.
constexpr std::size_t p256_point_size = 65;
constexpr std::string_view ed25519_spki_prefix =
    "\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00"sv;
constexpr std::size_t ed25519_key_size = 32;

// The length must match exactly, so trailing bytes never pass. It is also tested first, which
// keeps first() within bounds for short input.
bool has_prefix(ByteSpan bytes, std::string_view prefix, std::size_t rest) {
    return bytes.size() == prefix.size() + rest &&
           std::ranges::equal(bytes.first(prefix.size()), as_bytes(prefix));
}

// The certificate's public key. The two usual kinds are made from their bytes directly, which is
// several times faster than OpenSSL's generic decoder that every other kind goes through.
detail::PkeyPtr certificate_key(ByteSpan spki) {
    // A P-256 key in another form, such as a compressed point, fails the length test and falls
    // through to the generic decoder.
    if (has_prefix(spki, p256_spki_prefix, p256_point_size))
        return detail::ec_public_key("prime256v1", spki.subspan(p256_spki_prefix.size()));
    if (has_prefix(spki, ed25519_spki_prefix, ed25519_key_size))
        return detail::ed25519_public_key(spki.subspan(ed25519_spki_prefix.size()));
    return detail::spki_public_key(spki);
}

// Whether the RSASSA-PSS self-signature of `der` verifies, checked by OpenSSL's certificate code,
// which reads the PSS parameters.
bool rsa_pss_self_signature_verifies(ByteSpan der) {
    const unsigned char* p = der.data();
    X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 moves `p` past what it parsed, so any other position than the end means trailing
    // bytes.
    if (!certificate || p != der.data() + der.size()) return false;
    // This pointer is borrowed from the certificate and must not be freed on its own.
    EVP_PKEY* key = X509_get0_pubkey(certificate.get());
    return key && X509_verify(certificate.get(), key) == 1;
}

}  // namespace

// Expects a SEQUENCE of exactly two OCTET STRINGs, key then signature. `whole` counts an element's
// header as well as its contents, so the size checks refuse extra bytes both after the sequence
// and inside it. With a 36-byte key and a 64-byte signature the elements take 38 and 66 bytes, the
// sequence contents 104 and the full value 106.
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

// DER puts the length before the contents, so the two inner elements are finished before the outer
// header is written. Their order must stay the one decode_signed_key reads.
Bytes encode_signed_key(ByteSpan public_key_protobuf, ByteSpan signature) {
    Bytes contents;
    der::write(contents, der::octet_string_tag, public_key_protobuf);
    der::write(contents, der::octet_string_tag, signature);
    Bytes out;
    der::write(out, der::sequence_tag, contents);
    return out;
}

// The certificate gets a key of its own, made anew on each call; of the identity only the public
// key and a signature go in.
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
    // With flags 0 the abstract key refers to `key` instead of copying it, so `key` must live
    // longer. Being declared earlier, it is destroyed later.
    if (gnutls_privkey_import_x509(priv.get(), key.get(), 0) < 0) return failed;
    if (gnutls_pubkey_init(&raw_pub) < 0) return failed;
    PubKey pub(raw_pub);
    if (gnutls_pubkey_import_privkey(pub.get(), priv.get(), 0, 0) < 0) return failed;
    auto spki = export_spki(pub.get());
    if (!spki) return failed;

    // The signature covers the encoded public key, so it can only be made once the key has been
    // generated and exported.
    const Bytes extension = encode_signed_key(identity.public_key().encode_protobuf(),
                                              identity.sign(signed_message(*spki)));

    gnutls_x509_crt_t raw_crt = nullptr;
    if (gnutls_x509_crt_init(&raw_crt) < 0) return failed;
    Crt crt(raw_crt);
    std::array<unsigned char, 16> serial{};
    if (gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size()) < 0) return failed;
    // The first byte ends up between 0x01 and 0x7f: 0x80 becomes 0x01, and 0xfe becomes 0x7f.
    serial[0] = (serial[0] & 0x7f) | 0x01;  // positive and without a leading zero byte
    const std::time_t now = std::time(nullptr);
    constexpr std::time_t hour = 3600;
    // The time_t operand keeps the product out of int arithmetic: 3,153,600,000 seconds do not fit
    // in 32 signed bits.
    constexpr std::time_t century = std::time_t{100} * 365 * 24 * hour;
    // The calls run left to right and stop at the first failure. Signing has to come last because
    // it covers the fields set before it, and passing the certificate as its own issuer makes it
    // self-signed. Starting an hour in the past lets a peer with a slightly slow clock accept it.
    // The final 1 of the extension call marks the extension critical.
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
    // This is the private key of the certificate, not of the identity.
    out.key_der = take(key_der);
    return out;
}

std::string_view to_string(CertificateError error) {
    switch (error) {
        case CertificateError::malformed:
            return "malformed certificate";
        case CertificateError::not_yet_valid:
            return "certificate not yet valid";
        case CertificateError::expired:
            return "certificate expired";
        case CertificateError::missing_extension:
            return "certificate lacks the libp2p extension";
        case CertificateError::unknown_critical_extension:
            return "certificate has an unknown critical extension";
        case CertificateError::unsupported_signature_algorithm:
            return "unsupported certificate signature algorithm";
        case CertificateError::bad_self_signature:
            return "certificate self-signature does not verify";
        case CertificateError::bad_identity_key:
            return "certificate carries an invalid host key";
        case CertificateError::bad_identity_signature:
            return "host key signature does not verify";
    }
    // Reached only for a value outside the enumerators handled above.
    return "certificate rejected";
}

// The first check that fails decides the error. Success shows that the certificate's key signed
// the certificate and that the host key vouches for that key. The peer id comes from the
// certificate itself, so comparing it with an expected peer is left to the caller.
std::expected<PeerId, CertificateError> verify_certificate(ByteSpan der, std::time_t now) {
    using enum CertificateError;
    const auto certificate = x509::parse(der);
    if (!certificate) return std::unexpected(malformed);
    // Both limits are inclusive: a certificate still passes in the very second of not_after.
    if (now < certificate->not_before) return std::unexpected(not_yet_valid);
    if (now > certificate->not_after) return std::unexpected(expired);

    const x509::Extension* extension = nullptr;  // parse() refused a repeated one
    // The loop goes on after the libp2p extension is found, so an unknown critical one is refused
    // wherever it stands. Unknown extensions that are not critical are skipped.
    for (const auto& candidate : certificate->extensions) {
        if (std::ranges::equal(candidate.oid, as_bytes(signed_key_oid_der)))
            extension = &candidate;
        else if (candidate.critical)
            return std::unexpected(unknown_critical_extension);
    }
    if (!extension) return std::unexpected(missing_extension);

    const SignatureAlgorithm* algorithm =
        find_signature_algorithm(certificate->signature_algorithm);
    if (!algorithm) return std::unexpected(unsupported_signature_algorithm);
    if (algorithm->scheme == Scheme::rsa_pss) {
        // OpenSSL parses the whole certificate again here, while the other schemes verify the
        // pieces that x509::parse cut out.
        if (!rsa_pss_self_signature_verifies(der)) return std::unexpected(bad_self_signature);
    } else {
        const auto key = certificate_key(certificate->public_key_info);
        if (!key) return std::unexpected(malformed);
        const EVP_MD* digest = algorithm->digest ? algorithm->digest() : nullptr;
        // The key type is compared before verifying, so an RSA algorithm paired with an elliptic
        // curve key is refused at once. EdDSA passes a null digest because it hashes internally.
        if (EVP_PKEY_get_base_id(key.get()) != algorithm->key_type ||
            !detail::verify_signature(key.get(), digest, certificate->tbs, certificate->signature))
            return std::unexpected(bad_self_signature);
    }

    const auto signed_key = decode_signed_key(extension->value);
    if (!signed_key) return std::unexpected(malformed);
    auto host_key = PublicKey::decode_protobuf(signed_key->public_key);
    if (!host_key) return std::unexpected(bad_identity_key);
    // The message is rebuilt from this certificate's own public key, so an extension copied from
    // another peer's certificate fails here: its signature covers a different key.
    if (!host_key->verify(signed_message(certificate->public_key_info), signed_key->signature))
        return std::unexpected(bad_identity_signature);
    return host_key->to_peer_id();
}

}  // namespace p2p::quic
