// The parts of a DER X.509 v3 certificate that checking a libp2p certificate needs, cut out of
// the encoding without copying. Only the structure is checked here (the elements, their order and
// tags, the time forms, no extension twice); names and the serial number are not looked into.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "p2p/core/bytes.hpp"

namespace p2p::quic::x509 {

struct Extension {
    ByteSpan oid;  // the OBJECT IDENTIFIER's contents
    bool critical;
    ByteSpan value;  // the OCTET STRING's contents
};

struct Certificate {
    ByteSpan tbs;                  // the tbsCertificate element, the bytes that are signed
    ByteSpan signature_algorithm;  // the AlgorithmIdentifier element (the same inside and outside
                                   // the TBS)
    ByteSpan signature;            // the signature value, without the BIT STRING's unused-bits byte
    ByteSpan public_key_info;      // the SubjectPublicKeyInfo element
    std::int64_t not_before;       // seconds since 1970
    std::int64_t not_after;
    std::vector<Extension> extensions;
};

// The parts of `der`, or nothing when it is not one DER certificate with nothing after it, when
// an extension appears twice, or when a version before 3 carries extensions.
std::optional<Certificate> parse(ByteSpan der);

}  // namespace p2p::quic::x509
