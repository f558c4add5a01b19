#include "transport/quic/tls.hpp"

#include <ctime>
#include <string_view>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "transport/quic/certificate.hpp"
#include "transport/quic/signing_key.hpp"

namespace p2p::quic {
namespace {

constexpr const char* priority_text =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE:"
    "%SERVER_PRECEDENCE";

constexpr std::string_view alpn = "libp2p";

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<TlsBinding*>(ref->user_data)->conn;
}

// Runs inside the handshake; refusing sends the peer a TLS alert.
int verify_peer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto& binding = *static_cast<TlsBinding*>(ref->user_data);
    unsigned count = 0;
    const gnutls_datum_t* certificates = gnutls_certificate_get_peers(session, &count);
    if (certificates == nullptr || count != 1) {
        binding.failure = Errc::handshake_failed;
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    auto peer =
        verify_certificate({certificates[0].data, certificates[0].size}, std::time(nullptr));
    if (!peer) {
        binding.failure = Errc::handshake_failed;
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    if (binding.expected_peer && *peer != *binding.expected_peer) {
        binding.failure = Errc::peer_id_mismatch;
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    binding.remote_peer = std::move(*peer);
    return 0;
}

}  // namespace

Result<std::shared_ptr<const TlsContext>> TlsContext::create(const Keypair& identity) {
    auto certificate = make_certificate(identity);
    if (!certificate) return fail(certificate.error());
    std::shared_ptr<TlsContext> context(new TlsContext);
    if (gnutls_certificate_allocate_credentials(&context->credentials_) < 0)
        return fail(Errc::handshake_failed);
    // The key was made for this certificate a moment ago: GnuTLS need not prove that they match
    // with a trial signature and its verification.
    gnutls_certificate_set_flags(context->credentials_, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
    // The handshake signs with OpenSSL (see signing_key.hpp); the credentials own certificate
    // and key once they are set.
    auto key = openssl_signing_key(certificate->key_der);
    if (!key) return fail(Errc::handshake_failed);
    const gnutls_datum_t cert{certificate->der.data(),
                              static_cast<unsigned>(certificate->der.size())};
    gnutls_pcert_st pcert{};
    if (gnutls_pcert_import_x509_raw(&pcert, &cert, GNUTLS_X509_FMT_DER, 0) < 0)
        return fail(Errc::handshake_failed);
    if (gnutls_certificate_set_key(context->credentials_, nullptr, 0, &pcert, 1, key.get()) < 0) {
        gnutls_pcert_deinit(&pcert);
        return fail(Errc::handshake_failed);
    }
    key.release();
    if (gnutls_priority_init(&context->priority_, priority_text, nullptr) < 0)
        return fail(Errc::handshake_failed);
    return context;
}

TlsContext::~TlsContext() {
    if (priority_) gnutls_priority_deinit(priority_);
    if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

Result<TlsSession> TlsContext::make_session(bool server, TlsBinding& binding) const {
    // A client offers a key share for X25519 only, the first group, instead of GnuTLS's default
    // of one for X25519 and one for P-256: every libp2p QUIC stack takes X25519, and a server that
    // did not would ask for P-256 with a HelloRetryRequest. That spares a P-256 key generation
    // per dial.
    const unsigned flags =
        server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA
               : GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_KEY_SHARE_TOP;
    gnutls_session_t raw = nullptr;
    if (gnutls_init(&raw, flags) < 0) return fail(Errc::handshake_failed);
    TlsSession session(raw);
    binding.ref.get_conn = get_conn;
    binding.ref.user_data = &binding;
    const gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                                  static_cast<unsigned>(alpn.size())};
    const unsigned alpn_flags =
        GNUTLS_ALPN_MANDATORY | (server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0);
    if (gnutls_priority_set(raw, priority_) < 0 ||
        gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, credentials_) < 0 ||
        gnutls_alpn_set_protocols(raw, &protocol, 1, alpn_flags) < 0)
        return fail(Errc::handshake_failed);
    if (server) gnutls_certificate_server_set_request(raw, GNUTLS_CERT_REQUIRE);
    gnutls_session_set_verify_function(raw, verify_peer);
    const int configured = server ? ngtcp2_crypto_gnutls_configure_server_session(raw)
                                  : ngtcp2_crypto_gnutls_configure_client_session(raw);
    if (configured != 0) return fail(Errc::handshake_failed);
    gnutls_session_set_ptr(raw, &binding.ref);
    return session;
}

bool alpn_is_libp2p(gnutls_session_t session) {
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) return false;
    return std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) == alpn;
}

std::string cipher_name(gnutls_session_t session) {
    const char* name = gnutls_cipher_get_name(gnutls_cipher_get(session));
    return name ? name : "unknown";
}

}  // namespace p2p::quic
