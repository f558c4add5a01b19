// A byte stream secured by Noise: every message on the wire is a 2-byte big-endian length
// followed by at most 65535 bytes. During the handshake the messages pass unencrypted
// (read_message / write_message); after start_transport() each message is a ChaCha20-Poly1305
// ciphertext of at most 65519 plaintext bytes and the Stream interface carries plain bytes.
//
// One read and one write may be pending at the same time (the two directions share nothing);
// the inner stream's own rules about executors apply.
//
// With worker executors (other event loops, or a thread pool beneath the connection's strand),
// the messages of a large write are sealed by the workers and by the writing thread, whichever is
// free, and each is written as soon as it is sealed; the whole messages a read finds are opened
// by all of them while the reading thread takes in what has arrived since. One stream then keeps
// several cores busy instead of one doing the cipher and the socket in turn; a worker that is
// slow to start or busy with its own work costs nothing, as the stream's own thread then does
// the work, and is never waited for once everything is done. A write handed over in pieces
// (write_pieces) is sealed straight from them.
#pragma once

#include <atomic>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "p2p/core/stream.hpp"
#include "transport/noise/xx_handshake.hpp"

namespace p2p::noise {

inline constexpr std::size_t max_plaintext_size = max_message_size - tag_size;

class SecureStream final : public Stream {
  public:
    // `workers`: where large runs of messages are sealed and opened besides the caller's
    // executor; none: all on the caller's executor.
    explicit SecureStream(StreamPtr inner, std::vector<asio::any_io_executor> workers = {});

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
    // Seals straight from the pieces, without joining them first.
    asio::awaitable<Result<void>> write_pieces(std::span<const ByteSpan> pieces) override;
    asio::awaitable<Result<void>> close() override;
    void reset() override;

  private:
    struct Run;
    // Makes the next whole message available at in_[begin_ + 2, begin_ + 2 + length).
    asio::awaitable<Result<std::size_t>> next_message();
    // The whole messages from begin_ on whose plaintexts fit in `room` together.
    void find_run(std::size_t room, Run& run) const;
    // Opens the run into `out`, shared with the worker.
    asio::awaitable<bool> open_shared(const Run& run, std::uint8_t* out);
    // Splits the plaintext `pieces` into messages: message i's parts are
    // parts_[message_parts_[i], message_parts_[i + 1]). Returns how many messages.
    std::size_t split_into_messages(std::span<const ByteSpan> pieces);
    // Seals the `messages` messages of the write into `sealed` (the start of out_) and writes
    // them, shared with the worker.
    asio::awaitable<Result<void>> write_shared(std::size_t messages, ByteSpan sealed);
    // The first `size` bytes of out_.
    MutableByteSpan output(std::size_t size);
    // Seals message `i` of the write with nonce `nonce` into its fixed place in out_.
    void seal_message(Aead& aead, std::uint64_t nonce, std::size_t i);

    StreamPtr inner_;
    std::vector<asio::any_io_executor> workers_;
    std::optional<TransportKeys> keys_;
    // Each worker's ciphers: the keys of keys_ with contexts of their own.
    std::vector<Aead> worker_send_, worker_receive_;
    // Whether every message of the run being opened authenticated.
    std::atomic<bool> authentic_{true};
    std::error_code read_error_;
    // Read side: bytes from the inner stream in in_[begin_, end_); decrypted plaintext not yet
    // handed out in in_[plain_begin_, plain_end_).
    Bytes in_;
    std::size_t begin_ = 0, end_ = 0;
    std::size_t plain_begin_ = 0, plain_end_ = 0;
    // Write side: every message sealed at a fixed place, i * (2 + max_message_size); as large as
    // the largest write so far.
    Bytes out_;
    // The plaintext of the write being sealed, cut at message boundaries (kept for their
    // capacity).
    std::vector<ByteSpan> parts_;
    std::vector<std::size_t> message_parts_;
};

}  // namespace p2p::noise
