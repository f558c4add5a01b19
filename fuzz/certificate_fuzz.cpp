// Peers' TLS certificates (DER X.509, inside the QUIC handshake): the parts cut out lie inside the
// input, in order, and checking a certificate returns instead of crashing.
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "check.hpp"
#include "transport/quic/certificate.hpp"
#include "transport/quic/x509.hpp"

namespace {

bool inside(p2p::ByteSpan part, p2p::ByteSpan whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const p2p::ByteSpan input(data, size);
    if (auto certificate = p2p::quic::x509::parse(input)) {
        FUZZ_CHECK(inside(certificate->tbs, input) &&
                   inside(certificate->signature_algorithm, input) &&
                   inside(certificate->signature, input));
        FUZZ_CHECK(inside(certificate->public_key_info, certificate->tbs));
        for (const auto& extension : certificate->extensions)
            FUZZ_CHECK(inside(extension.oid, certificate->tbs) &&
                       inside(extension.value, certificate->tbs));
    }
    (void)p2p::quic::verify_certificate(input, std::time(nullptr));
    return 0;
}
