// A connected TCP socket as a p2p::Stream: the raw connection that multistream-select and the
// Noise handshake run on. Its operations must be started on the socket's own executor (the
// connection's strand), which is where the upgrade and the Yamux session run.
#pragma once

#include <asio/ip/tcp.hpp>

#include "p2p/core/stream.hpp"

namespace p2p::tcp {

class TcpStream final : public Stream {
  public:
    explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    // 0 at the remote's FIN; the socket's error otherwise.
    asio::awaitable<Result<std::size_t>> read_some(MutableByteSpan buffer) override;
    // A non-blocking read of what the socket holds.
    std::size_t read_ready(MutableByteSpan buffer) override;
    asio::awaitable<Result<void>> write(ByteSpan data) override;
    // One gathering write (writev) of all pieces.
    asio::awaitable<Result<void>> write_pieces(std::span<const ByteSpan> pieces) override;
    // Shuts down the sending direction (the remote reads end of stream).
    asio::awaitable<Result<void>> close() override;
    // Closes the socket; pending operations fail.
    void reset() override;

  private:
    asio::ip::tcp::socket socket_;
    // The pieces of the pending write_pieces(), kept for their capacity.
    std::vector<asio::const_buffer> buffers_;
};

}  // namespace p2p::tcp
