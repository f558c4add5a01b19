/*
 * Packs ngtcp2's own errors and the codes a remote closed with into the single int of a
 * std::error_code. message() tells them apart by range: negative values are the library's, those
 * from remote_base up the remote's.
 */
#include "transport/quic/quic_error.hpp"

#include <string>

#include <fmt/format.h>
#include <ngtcp2/ngtcp2.h>

namespace p2p::quic {
namespace {

// Values >= remote_base carry a remote error code: transport codes below application_flag,
// application codes (truncated) at and above it.
constexpr int remote_base = 1 << 16;
constexpr int application_flag = 1 << 24;

class Category final : public std::error_category {
  public:
    const char* name() const noexcept override { return "quic"; }
    std::string message(int value) const override {
        if (value < 0) return ngtcp2_strerror(value);
        // Tested first, since application values also exceed remote_base.
        if (value >= remote_base + application_flag)
            return fmt::format("closed by the remote with application error {:#x}",
                               value - remote_base - application_flag);
        if (value >= remote_base) {
            const int code = value - remote_base;
            // QUIC carries a TLS alert as 0x100 plus its number: code 0x128 is alert 40.
            if (code >= 0x100 && code < 0x200)
                return fmt::format("the remote refused the TLS handshake (alert {})", code - 0x100);
            return fmt::format("closed by the remote with QUIC error {:#x}", code);
        }
        return fmt::format("quic error {}", value);
    }
};

}  // namespace

const std::error_category& quic_category() noexcept {
    // Error codes compare categories by address, so all share this one instance.
    static const Category category;
    return category;
}

std::error_code library_error(int liberr) {
    return {liberr, quic_category()};
}

std::error_code remote_error(std::uint64_t code, bool application) {
    // Keeping 16 bits stops a large code from spilling into the flag: 0x12345 is reported as
    // 0x2345.
    const int bounded = static_cast<int>(code & 0xffff);
    return {remote_base + (application ? application_flag : 0) + bounded, quic_category()};
}

}  // namespace p2p::quic
