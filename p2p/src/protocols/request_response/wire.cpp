#include "p2p/protocols/request_response/wire.hpp"

#include <fmt/format.h>

#include "p2p/core/frame_io.hpp"

namespace p2p::request_response {

asio::awaitable<Result<Bytes>> read_message(Stream& stream, std::size_t max_size, Bytes buffer) {
    co_return co_await read_frame(stream, max_size, std::move(buffer));
}

asio::awaitable<Result<void>> write_message(Stream& stream, ByteSpan message) {
    if (auto w = co_await write_frame(stream, message); !w) co_return fail(w.error());
    co_return co_await stream.close();
}

asio::awaitable<Result<void>> read_end(Stream& stream) {
    std::uint8_t byte = 0;
    auto got = co_await stream.read_some(MutableByteSpan(&byte, 1));
    if (!got) co_return fail(got.error());
    if (*got != 0) co_return fail(Errc::protocol_violation);
    co_return Result<void>{};
}

std::string to_string(const Failure& failure) {
    switch (failure.kind) {
        case Failure::Kind::DialFailure:
            return "DialFailure";
        case Failure::Kind::Timeout:
            return "Timeout";
        case Failure::Kind::ConnectionClosed:
            return "ConnectionClosed";
        case Failure::Kind::UnsupportedProtocols:
            return "UnsupportedProtocols";
        case Failure::Kind::ResponseOmission:
            return "ResponseOmission";
        case Failure::Kind::Io:
            return fmt::format("Io({}: {})", failure.error.category().name(),
                               failure.error.message());
    }
    return "Unknown";
}

Failure failure_of(std::error_code error) {
    if (error == Errc::timeout) return Failure{Failure::Kind::Timeout, error};
    if (error == Errc::protocol_not_supported)
        return Failure{Failure::Kind::UnsupportedProtocols, error};
    if (error == Errc::connection_closed) return Failure{Failure::Kind::ConnectionClosed, error};
    return Failure{Failure::Kind::Io, error};
}

}  // namespace p2p::request_response
