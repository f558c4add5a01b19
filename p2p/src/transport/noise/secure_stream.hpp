// A byte stream secured by Noise: every message on the wire is a 2-byte big-endian length
// followed by at most 65535 bytes. During the handshake the messages pass unencrypted
// (read_message / write_message); after start_transport() each message is a ChaCha20-Poly1305
// ciphertext of at most 65519 plaintext bytes and the Stream interface carries plain bytes.
//
// One read and one write may be pending at the same time (the two directions share nothing);
// the inner stream's own rules about executors apply.
#pragma once

#include "p2p/core/stream.hpp"
#include "transport/noise/xx_handshake.hpp"

namespace p2p::noise {

inline constexpr std::size_t max_plaintext_size = max_message_size - tag_size;

class SecureStream final : public Stream {
  public:
    explicit SecureStream(StreamPtr inner);

    // ---- handshake phase
    // One whole message (valid until the next read). Errc::connection_closed when the stream
    // ends before or inside it.
    asio::awaitable<Result<ByteSpan>> read_message();
    asio::awaitable<Result<void>> write_message(ByteSpan message);
    // From now on every message is encrypted with `keys`.
    void start_transport(TransportKeys keys);

    // ---- transport phase (p2p::Stream)
    // Error::decrypt_failed for a message that fails authentication (the stream is then
    // unusable); Errc::connection_closed when the remote ends inside a message.
    asio::awaitable<Result<std::size_t>> read_some(MutableByteSpan buffer) override;
    asio::awaitable<Result<void>> write(ByteSpan data) override;
    asio::awaitable<Result<void>> close() override;
    void reset() override;

  private:
    // Makes the next whole message available at in_[begin_ + 2, begin_ + 2 + length).
    asio::awaitable<Result<std::size_t>> next_message();

    StreamPtr inner_;
    std::optional<TransportKeys> keys_;
    std::error_code read_error_;
    // Read side: bytes from the inner stream in in_[begin_, end_); decrypted plaintext not yet
    // handed out in in_[plain_begin_, plain_end_).
    Bytes in_;
    std::size_t begin_ = 0, end_ = 0;
    std::size_t plain_begin_ = 0, plain_end_ = 0;
    // Write side.
    Bytes out_;
};

}  // namespace p2p::noise
