/*
 * Carries the Stream operations over to one asio socket, turning asio's error codes into Results.
 * Reads and writes suspend the caller until the socket completes them, except read_ready(), which
 * takes just what is already there. close() ends sending and leaves reading possible, while
 * reset() gives up the socket altogether.
 */
#include "transport/tcp/tcp_stream.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace p2p::tcp {

asio::awaitable<Result<std::size_t>> TcpStream::read_some(MutableByteSpan buffer) {
    std::error_code error;
    const std::size_t n =
        co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                         asio::redirect_error(asio::use_awaitable, error));
    // The remote's FIN is an ordinary end, not a failure.
    if (error == asio::error::eof) co_return 0;
    if (error) co_return fail(error);
    co_return n;
}

std::size_t TcpStream::read_ready(MutableByteSpan buffer) {
    // Asynchronous operations are unaffected by the socket's non-blocking mode; the synchronous
    // read needs it so as to return at once when nothing is there.
    std::error_code error;
    if (!socket_.non_blocking()) socket_.non_blocking(true, error);
    if (error) return 0;
    const std::size_t n = socket_.read_some(asio::buffer(buffer.data(), buffer.size()), error);
    // An empty socket, an end of stream and an error all give 0 here, so 0 does not mean the end
    // as it does in read_some().
    return error ? 0 : n;
}

asio::awaitable<Result<void>> TcpStream::write(ByteSpan data) {
    std::error_code error;
    // async_write repeats partial writes until all bytes are out. The caller's bytes must stay
    // valid until then, and a second write must not start meanwhile, or their parts could
    // interleave.
    co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                               asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return fail(error);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> TcpStream::write_pieces(std::span<const ByteSpan> pieces) {
    buffers_.clear();
    for (const ByteSpan piece : pieces) buffers_.emplace_back(piece.data(), piece.size());
    std::error_code error;
    co_await asio::async_write(socket_, buffers_, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return fail(error);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> TcpStream::close() {
    std::error_code error;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, error);
    // A connection that is already gone has nothing left to shut down, so that counts as closed.
    if (error && error != asio::error::not_connected) co_return fail(error);
    co_return Result<void>{};
}

void TcpStream::reset() {
    std::error_code ignored;
    socket_.close(ignored);
}

}  // namespace p2p::tcp
