/*
 * Gives the library's Errc values a standard error category, so that they can travel in a
 * std::error_code and still print as text. message() casts the integer back to Errc and picks a
 * fixed string, and p2p_category() hands out the one shared Category object.
 */
#include "p2p/core/error.hpp"

#include <string>

namespace p2p {
namespace {

class Category final : public std::error_category {
  public:
    const char* name() const noexcept override { return "p2p"; }

    std::string message(int value) const override {
        switch (static_cast<Errc>(value)) {
            case Errc::connection_closed:
                return "connection closed";
            case Errc::stream_reset:
                return "stream reset";
            case Errc::stream_closed:
                return "stream closed";
            case Errc::protocol_violation:
                return "protocol violation";
            case Errc::message_too_large:
                return "message too large";
            case Errc::timeout:
                return "timed out";
            case Errc::protocol_not_supported:
                return "protocol not supported";
            case Errc::peer_id_mismatch:
                return "remote peer id does not match the dialled one";
            case Errc::handshake_failed:
                return "security handshake failed";
            case Errc::invalid_key:
                return "invalid key or signature";
            case Errc::unsupported_address:
                return "address not supported by any transport";
            case Errc::invalid_multiaddr:
                return "invalid multiaddr";
            case Errc::too_many_streams:
                return "too many streams";
            case Errc::connection_refused:
                return "connection refused";
            case Errc::cancelled:
                return "cancelled";
        }
        // An error_code can carry any int, so a value that no case matches still gets a text: 999
        // gives "unknown p2p error 999". With no default label, a compiler can warn about an Errc
        // that has no case.
        return "unknown p2p error " + std::to_string(value);
    }
};

}  // namespace

// Standard categories compare by address, so every caller must get this same static object.
const std::error_category& p2p_category() noexcept {
    static const Category category;
    return category;
}

}  // namespace p2p
