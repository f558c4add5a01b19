// The certificate's private key as GnuTLS uses it in the handshake (the CertificateVerify
// signature), with the signing done by OpenSSL: its P-256 signature takes about half the time
// of GnuTLS's on x86-64. GnuTLS hashes the handshake transcript and hands over the digest.
#pragma once

#include <memory>

#include <gnutls/abstract.h>

#include "p2p/core/bytes.hpp"

namespace p2p::quic {

struct SigningKeyDeleter {
    void operator()(gnutls_privkey_st* key) const { gnutls_privkey_deinit(key); }
};
using SigningKey = std::unique_ptr<gnutls_privkey_st, SigningKeyDeleter>;

// A GnuTLS private key that signs with the ECDSA P-256 key `key_der` (DER ECPrivateKey, as
// make_certificate writes it) through OpenSSL; null if the key is not one.
SigningKey openssl_signing_key(ByteSpan key_der);

}  // namespace p2p::quic
