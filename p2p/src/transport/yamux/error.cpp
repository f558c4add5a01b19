/*
 * Gives Yamux error codes their category and readable texts. make_error_code() pairs an Error with
 * the object from error_category(), and std::error_code then asks that object for the message.
 */
#include "transport/yamux/error.hpp"

#include <string>

namespace p2p::yamux {
namespace {

class Category final : public std::error_category {
  public:
    const char* name() const noexcept override { return "yamux"; }

    std::string message(int value) const override {
        // Without a default label, compilers can warn when a new Error lacks a text. Values
        // outside the enum fall through to the number: 42 gives "yamux: error 42".
        switch (static_cast<Error>(value)) {
            case Error::invalid_version:
                return "yamux: unsupported frame version";
            case Error::invalid_frame_type:
                return "yamux: unknown frame type";
            case Error::invalid_stream_id:
                return "yamux: invalid stream id";
            case Error::unknown_stream:
                return "yamux: frame for an unknown stream";
            case Error::window_exceeded:
                return "yamux: data exceeds the stream's receive window";
            case Error::send_window_overflow:
                return "yamux: window update overflows the send window";
            case Error::remote_protocol_error:
                return "yamux: remote went away with a protocol error";
            case Error::remote_internal_error:
                return "yamux: remote went away with an internal error";
            case Error::stream_limit:
                return "yamux: too many streams on the connection";
        }
        return "yamux: error " + std::to_string(value);
    }
};

}  // namespace

const std::error_category& error_category() noexcept {
    // Error categories are compared by address, so all codes must share this one object. It is
    // created on first use, which C++ makes thread-safe.
    static const Category category;
    return category;
}

}  // namespace p2p::yamux
