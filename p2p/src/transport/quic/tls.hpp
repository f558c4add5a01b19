// TLS 1.3 for QUIC connections with the libp2p handshake: one certificate per transport (see
// certificate.hpp), ALPN "libp2p", mutual authentication, the peer's PeerId checked inside the
// handshake. AES-128-GCM comes first with the server's order winning: GnuTLS's
// ChaCha20-Poly1305 is about ten times slower on machines with AES instructions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "p2p/core/error.hpp"
#include "p2p/core/identity.hpp"
#include "p2p/core/peer_id.hpp"

namespace p2p::quic {

// Per connection: what ngtcp2's GnuTLS glue reaches through the session pointer, and what the
// certificate check found.
struct TlsBinding {
    ngtcp2_crypto_conn_ref ref{};
    ngtcp2_conn* conn = nullptr;
    std::optional<PeerId> expected_peer;  // a dial to /p2p/X: the remote must be X
    std::optional<PeerId> remote_peer;    // set once the peer's certificate verified
    std::error_code failure;              // why the peer was refused, if it was
};

// A GnuTLS session that frees itself.
struct SessionDeleter {
    void operator()(gnutls_session_int* session) const { gnutls_deinit(session); }
};
using TlsSession = std::unique_ptr<gnutls_session_int, SessionDeleter>;

class TlsContext {
  public:
    // The certificate for `identity` and the TLS settings; Errc::handshake_failed if GnuTLS
    // refuses them.
    static Result<std::shared_ptr<const TlsContext>> create(const Keypair& identity);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // A session for one connection, bound to `binding` (which must outlive it) and configured
    // for ngtcp2.
    Result<TlsSession> make_session(bool server, TlsBinding& binding) const;

  private:
    TlsContext() = default;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    gnutls_priority_t priority_ = nullptr;
};

// After the handshake: whether "libp2p" was selected, and the cipher's name ("AES-128-GCM").
bool alpn_is_libp2p(gnutls_session_t session);
std::string cipher_name(gnutls_session_t session);

}  // namespace p2p::quic
