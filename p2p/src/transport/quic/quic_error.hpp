// Error codes of the QUIC engine: ngtcp2's library errors (negative values, ngtcp2_strerror's
// text) and a remote's CONNECTION_CLOSE with an error code.
#pragma once

#include <cstdint>
#include <system_error>

namespace p2p::quic {

const std::error_category& quic_category() noexcept;

// An ngtcp2 library error (NGTCP2_ERR_*).
std::error_code library_error(int liberr);
// The remote closed the connection with a nonzero QUIC transport or application error code.
std::error_code remote_error(std::uint64_t code, bool application);

}  // namespace p2p::quic
