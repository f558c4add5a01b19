#include "p2p/core/sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace p2p {

Sha256Digest sha256(ByteSpan data) {
    Sha256Digest digest{};
    unsigned size = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
        // Only an allocation failure inside OpenSSL gets here.
        throw std::runtime_error("OpenSSL SHA-256 failed");
    }
    return digest;
}

}  // namespace p2p
