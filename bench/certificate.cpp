// The CPU cost of checking a peer's libp2p TLS certificate, which both sides of every QUIC
// handshake pay: verify_certificate as it is, next to the way it was done before with GnuTLS
// (import the certificate, verify its self-signature with GnuTLS, export the key again), and the
// two key constructions it relies on, made the generic way and the direct way.
// Not a test: run build/bin/bench_certificate.
#include <ctime>
#include <memory>
#include <stdexcept>

#include <benchmark/benchmark.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/openssl_key.hpp"
#include "p2p/core/identity.hpp"
#include "p2p/core/peer_id.hpp"
#include "transport/quic/certificate.hpp"
#include "transport/quic/der.hpp"
#include "transport/quic/signing_key.hpp"
#include "transport/quic/x509.hpp"

namespace {

using p2p::Bytes;
using p2p::ByteSpan;

// Both statics are built on the first call and last until the program ends, so references and
// spans taken from the result stay usable across benchmarks. The benchmarks call this ahead of
// their timed loops, which keeps key generation and signing out of the figures.
const p2p::quic::Certificate& certificate() {
    static const p2p::Keypair identity = p2p::Keypair::generate_ed25519();
    static const p2p::quic::Certificate made = [] {
        auto certificate = p2p::quic::make_certificate(identity);
        if (!certificate) throw std::runtime_error("no certificate");
        return *certificate;
    }();
    return made;
}

// The parse result is a temporary, so the returned span has to view the DER bytes held by
// certificate(), not storage of the parse result itself.
ByteSpan public_key_info() {
    return p2p::quic::x509::parse(certificate().der)->public_key_info;
}

// The earlier check with GnuTLS, reduced to the work it did on a good certificate.
bool verify_with_gnutls(ByteSpan der) {
    gnutls_x509_crt_t crt = nullptr;
    gnutls_pubkey_t pub = nullptr;
    gnutls_x509_crt_init(&crt);
    const gnutls_datum_t der_datum{const_cast<unsigned char*>(der.data()),
                                   static_cast<unsigned>(der.size())};
    // From here ok gates the GnuTLS checks: after one fails, the later ones are short-circuited,
    // yet control still reaches the releases at the end because there is no early return.
    bool ok = gnutls_x509_crt_import(crt, &der_datum, GNUTLS_X509_FMT_DER) == 0;
    std::time_t now = std::time(nullptr);
    ok = ok && gnutls_x509_crt_get_activation_time(crt) <= now &&
         gnutls_x509_crt_get_expiration_time(crt) >= now;
    Bytes extension;
    // Runs until GnuTLS reports an error for an index past the last extension. Each pass
    // overwrites the buffer, so the last extension's value is what gets decoded below.
    for (unsigned index = 0; ok; ++index) {
        char oid[128];
        // Reset on every pass because the call takes the buffer's capacity here and writes the
        // OID's length back.
        std::size_t oid_size = sizeof oid;
        unsigned critical = 0;
        if (gnutls_x509_crt_get_extension_info(crt, index, oid, &oid_size, &critical) < 0) break;
        gnutls_datum_t value{};
        gnutls_x509_crt_get_extension_data2(crt, index, &value);
        extension.assign(value.data, value.data + value.size);
        gnutls_free(value.data);
    }
    const int algorithm = gnutls_x509_crt_get_signature_algorithm(crt);
    gnutls_pubkey_init(&pub);
    ok = ok && gnutls_pubkey_import_x509(pub, crt, 0) == 0;
    Bytes signature(1024);
    // Goes in as the capacity, 1024, and comes back as the real length, which is why the datum
    // below uses it and not signature.size().
    std::size_t signature_size = signature.size();
    ok = ok && gnutls_x509_crt_get_signature(crt, reinterpret_cast<char*>(signature.data()),
                                             &signature_size) == 0;
    const auto tbs = p2p::quic::x509::parse(der)->tbs;
    const gnutls_datum_t tbs_datum{const_cast<unsigned char*>(tbs.data()),
                                   static_cast<unsigned>(tbs.size())};
    const gnutls_datum_t signature_datum{signature.data(), static_cast<unsigned>(signature_size)};
    // Checks the self-signature: the key imported from the certificate must verify the
    // certificate's own signed part. Success is any non-negative result here, not just 0.
    ok = ok && gnutls_pubkey_verify_data2(pub, static_cast<gnutls_sign_algorithm_t>(algorithm), 0,
                                          &tbs_datum, &signature_datum) >= 0;
    // Starts out null and empty, so the insert and the free below do nothing if the export was
    // skipped.
    gnutls_datum_t spki{};
    ok = ok && gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &spki) == 0;
    const auto sequence = p2p::quic::der::read(extension);
    const auto key = p2p::quic::der::read(sequence->value);
    // The extension is a sequence of the host's public key and its signature. Skipping the whole
    // first element, header included, lands on the second: a 36-byte encoded Ed25519 key with a
    // 2-byte header puts the signature at offset 38.
    const auto host_signature = p2p::quic::der::read(sequence->value.subspan(key->whole.size()));
    // The host key signs the prefix followed by the certificate's public key, which ties the
    // certificate to the peer's identity.
    Bytes message(p2p::quic::signed_key_prefix.begin(), p2p::quic::signed_key_prefix.end());
    message.insert(message.end(), spki.data, spki.data + spki.size);
    auto host_key = p2p::PublicKey::decode_protobuf(key->value);
    ok = ok && host_key && host_key->verify(message, host_signature->value);
    gnutls_free(spki.data);
    gnutls_pubkey_deinit(pub);
    gnutls_x509_crt_deinit(crt);
    return ok;
}

void VerifyCertificate(benchmark::State& state) {
    const Bytes& der = certificate().der;
    for (auto _ : state) {
        auto peer = p2p::quic::verify_certificate(der, std::time(nullptr));
        if (!peer) state.SkipWithError("refused");
        benchmark::DoNotOptimize(peer);
    }
}
BENCHMARK(VerifyCertificate);

void VerifyCertificateTheGnutlsWay(benchmark::State& state) {
    const Bytes& der = certificate().der;
    for (auto _ : state)
        if (!verify_with_gnutls(der)) state.SkipWithError("refused");
}
BENCHMARK(VerifyCertificateTheGnutlsWay);

// The parsing step alone, to compare with the cost of the full verification.
void ParseCertificate(benchmark::State& state) {
    const Bytes& der = certificate().der;
    for (auto _ : state) benchmark::DoNotOptimize(p2p::quic::x509::parse(der));
}
BENCHMARK(ParseCertificate);

void P256KeyFromSpkiGeneric(benchmark::State& state) {
    const ByteSpan spki = public_key_info();
    for (auto _ : state)
        if (!p2p::detail::spki_public_key(spki)) state.SkipWithError("no key");
}
BENCHMARK(P256KeyFromSpkiGeneric);

void P256KeyFromPoint(benchmark::State& state) {
    // An uncompressed P-256 point is one format byte and two 32-byte coordinates, 65 bytes, and
    // ends the key info: in a 91-byte encoding the first 26 bytes are skipped.
    const ByteSpan point = public_key_info().last(65);
    for (auto _ : state)
        if (!p2p::detail::ec_public_key("prime256v1", point)) state.SkipWithError("no key");
}
BENCHMARK(P256KeyFromPoint);

const Bytes& ed25519_raw() {
    static const p2p::Keypair identity = p2p::Keypair::generate_ed25519();
    return identity.public_key().data();
}

void Ed25519KeyNewRaw(benchmark::State& state) {
    const Bytes& raw = ed25519_raw();
    for (auto _ : state) {
        // The owner is destroyed on each pass, so the time covers releasing the key as well as
        // making it.
        p2p::detail::PkeyPtr key(
            EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
        if (!key) state.SkipWithError("no key");
    }
}
BENCHMARK(Ed25519KeyNewRaw);

void Ed25519KeyFromData(benchmark::State& state) {
    const Bytes& raw = ed25519_raw();
    for (auto _ : state)
        if (!p2p::detail::ed25519_public_key(raw)) state.SkipWithError("no key");
}
BENCHMARK(Ed25519KeyFromData);

// The handshake's CertificateVerify signature over a SHA-256 digest, by GnuTLS's own key and by
// the key that hands the signing to OpenSSL.
void sign_digests(benchmark::State& state, gnutls_privkey_t key) {
    // The digest is ready-made, so only signing is timed, not hashing. Its length must be the 32
    // bytes of SHA-256; its content is arbitrary.
    unsigned char digest[32] = {1, 2, 3};
    const gnutls_datum_t hash{digest, sizeof digest};
    for (auto _ : state) {
        gnutls_datum_t signature{};
        if (gnutls_privkey_sign_hash2(key, GNUTLS_SIGN_ECDSA_SECP256R1_SHA256, 0, &hash,
                                      &signature) < 0)
            state.SkipWithError("cannot sign");
        // GnuTLS allocates a new signature on each call, so it is freed inside the loop and that
        // cost is part of both signing figures.
        gnutls_free(signature.data);
    }
}

void SignCertificateVerifyGnutls(benchmark::State& state) {
    const Bytes& key_der = certificate().key_der;
    gnutls_privkey_t key = nullptr;
    gnutls_privkey_init(&key);
    const gnutls_datum_t datum{const_cast<unsigned char*>(key_der.data()),
                               static_cast<unsigned>(key_der.size())};
    // Importing happens once, before the timed loop. The null password and zero flags mean the key
    // is read as unencrypted DER.
    if (gnutls_privkey_import_x509_raw(key, &datum, GNUTLS_X509_FMT_DER, nullptr, 0) < 0)
        state.SkipWithError("no key");
    sign_digests(state, key);
    gnutls_privkey_deinit(key);
}
BENCHMARK(SignCertificateVerifyGnutls);

void SignCertificateVerifyOpenssl(benchmark::State& state) {
    const auto key = p2p::quic::openssl_signing_key(certificate().key_der);
    if (!key) state.SkipWithError("no key");
    // The key is only lent to the loop. Both signing benchmarks go through the same GnuTLS call,
    // so their difference comes from the key behind it.
    sign_digests(state, key.get());
}
BENCHMARK(SignCertificateVerifyOpenssl);

}  // namespace

// Supplies main(), which runs the benchmarks registered above; --benchmark_filter=P256 runs just
// the two P-256 key constructions.
BENCHMARK_MAIN();
