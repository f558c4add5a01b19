#include "transport/noise/secure_stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <asio/this_coro.hpp>

#include "transport/noise/error.hpp"
#include "transport/noise/offload.hpp"

namespace p2p::noise {
namespace {

constexpr std::size_t length_size = 2;
constexpr std::size_t max_frame_size = length_size + max_message_size;
// The read buffer starts with room for two whole messages and doubles whenever a read of the
// inner stream fills it, up to room for twelve: an idle connection holds little, a busy one
// takes in many messages with one read, and more arrive while those are opened.
constexpr std::size_t min_read_buffer_size = 2 * max_frame_size;
constexpr std::size_t max_read_buffer_size = 12 * max_frame_size;
// The least plaintext worth sharing with the worker: two whole messages, whose cipher work
// outweighs the hand-off between threads many times over.
constexpr std::size_t min_shared_plaintext = 2 * max_plaintext_size;
// The most messages of one read opened together.
constexpr std::size_t max_shared_messages = 16;

std::size_t length_at(const Bytes& in, std::size_t at) {
    return (std::size_t{in[at]} << 8) | in[at + 1];
}

}  // namespace

// Whole messages in in_ from begin_ on whose plaintexts fit the reader's room together: where
// each lies and where its plaintext goes.
struct SecureStream::Run {
    std::size_t count = 0;
    std::size_t end = 0;        // where the last message ends in in_
    std::size_t plaintext = 0;  // bytes of plaintext in all
    std::array<std::size_t, max_shared_messages> at{}, out{};
};

// Stops before a message shorter than a tag (which the caller refuses), at the first message
// not wholly here, at the room, or at max_shared_messages.
void SecureStream::find_run(std::size_t room, Run& run) const {
    run.count = 0;
    run.end = begin_;
    run.plaintext = 0;
    while (run.count < max_shared_messages && end_ - run.end >= length_size) {
        const std::size_t length = length_at(in_, run.end);
        if (end_ - run.end < length_size + length || length < tag_size ||
            run.plaintext + length - tag_size > room)
            break;
        run.at[run.count] = run.end;
        run.out[run.count] = run.plaintext;
        ++run.count;
        run.plaintext += length - tag_size;
        run.end += length_size + length;
    }
}

SecureStream::SecureStream(StreamPtr inner, std::vector<asio::any_io_executor> workers)
    : inner_(std::move(inner)), workers_(std::move(workers)), in_(min_read_buffer_size) {}

asio::awaitable<Result<std::size_t>> SecureStream::next_message() {
    for (;;) {
        const std::size_t have = end_ - begin_;
        if (have >= length_size) {
            const std::size_t length = length_at(in_, begin_);
            if (have >= length_size + length) co_return length;
        }
        if (begin_ > 0 && in_.size() - end_ < max_frame_size) {
            std::memmove(in_.data(), in_.data() + begin_, have);
            begin_ = 0;
            end_ = have;
        }
        auto got = co_await inner_->read_some(MutableByteSpan(in_).subspan(end_));
        if (!got) co_return fail(got.error());
        if (*got == 0) co_return fail(have == 0 ? Errc::stream_closed : Errc::connection_closed);
        end_ += *got;
        if (end_ == in_.size() && in_.size() < max_read_buffer_size)
            in_.resize(std::min(2 * in_.size(), max_read_buffer_size));
    }
}

asio::awaitable<Result<ByteSpan>> SecureStream::read_message() {
    auto length = co_await next_message();
    if (!length) {
        co_return fail(length.error() == Errc::stream_closed
                           ? make_error_code(Errc::connection_closed)
                           : length.error());
    }
    const ByteSpan message(in_.data() + begin_ + length_size, *length);
    begin_ += length_size + *length;
    co_return message;
}

asio::awaitable<Result<void>> SecureStream::write_message(ByteSpan message) {
    if (message.size() > max_message_size) co_return fail(Error::message_size);
    const MutableByteSpan frame = output(length_size + message.size());
    frame[0] = static_cast<std::uint8_t>(message.size() >> 8);
    frame[1] = static_cast<std::uint8_t>(message.size());
    std::copy(message.begin(), message.end(), frame.begin() + length_size);
    co_return co_await inner_->write(frame);
}

void SecureStream::start_transport(TransportKeys keys) {
    keys_ = std::move(keys);
    for (std::size_t k = 0; k < workers_.size(); ++k) {
        worker_send_.push_back(keys_->send.aead().twin());
        worker_receive_.push_back(keys_->receive.aead().twin());
    }
}

asio::awaitable<Result<std::size_t>> SecureStream::read_some(MutableByteSpan buffer) {
    std::size_t filled = 0;
    while (plain_begin_ == plain_end_) {
        if (read_error_) co_return fail(read_error_);
        if (!workers_.empty()) {
            Run run;
            find_run(buffer.size() - filled, run);
            if (run.plaintext >= min_shared_plaintext) {
                if (!co_await open_shared(run, buffer.data() + filled)) {
                    read_error_ = make_error_code(Error::decrypt_failed);
                    co_return fail(read_error_);
                }
                begin_ = run.end;
                filled += run.plaintext;
                if (filled == buffer.size()) co_return filled;
                continue;
            }
        }
        // Whole messages already here whose plaintext fits are decrypted straight into the
        // caller's buffer, as many as fit; the inner stream is read only when none is here.
        const std::size_t have = end_ - begin_;
        const std::size_t length = have >= length_size ? length_at(in_, begin_) : 0;
        const bool complete = have >= length_size && have >= length_size + length;
        if (!complete && filled > 0) co_return filled;
        if (!complete) {
            auto got = co_await next_message();
            if (!got) {
                if (got.error() == Errc::stream_closed) co_return 0;  // the remote closed cleanly
                read_error_ = got.error();
                co_return fail(read_error_);
            }
            continue;
        }
        if (length < tag_size) {
            read_error_ = make_error_code(Error::decrypt_failed);
            co_return fail(read_error_);
        }
        std::uint8_t* message = in_.data() + begin_ + length_size;
        const std::size_t plain = length - tag_size;
        const bool direct = plain <= buffer.size() - filled;
        if (!direct && filled > 0) co_return filled;
        std::uint8_t* into = direct ? buffer.data() + filled : message;
        if (!keys_->receive.decrypt_with_ad({}, ByteSpan(message, length), into)) {
            read_error_ = make_error_code(Error::decrypt_failed);
            co_return fail(read_error_);
        }
        begin_ += length_size + length;
        if (direct) {
            filled += plain;
            if (filled == buffer.size()) co_return filled;
        } else {
            plain_begin_ = static_cast<std::size_t>(message - in_.data());
            plain_end_ = plain_begin_ + plain;
        }
    }
    const std::size_t n = std::min(buffer.size(), plain_end_ - plain_begin_);
    std::memcpy(buffer.data(), in_.data() + plain_begin_, n);
    plain_begin_ += n;
    co_return n;
}

asio::awaitable<bool> SecureStream::open_shared(const Run& run, std::uint8_t* out) {
    const std::uint64_t first_nonce = keys_->receive.nonce();
    authentic_.store(true, std::memory_order_relaxed);
    SharedWork job(co_await asio::this_coro::executor, workers_, run.count,
                   [this, first_nonce, run, out](std::size_t worker, std::size_t i) {
                       Aead& aead = worker < worker_receive_.size() ? worker_receive_[worker]
                                                                    : keys_->receive.aead();
                       const std::size_t length = length_at(in_, run.at[i]);
                       const ByteSpan message(in_.data() + run.at[i] + length_size, length);
                       if (!aead.open(first_nonce + i, {}, message, out + run.out[i]))
                           authentic_.store(false, std::memory_order_relaxed);
                   });
    // Meanwhile this thread takes in what has arrived, after end_ (the run lies before it), and
    // opens what the workers have not claimed.
    if (end_ < in_.size()) end_ += inner_->read_ready(MutableByteSpan(in_).subspan(end_));
    while (job.do_next()) {
    }
    const auto all_done = [&] { return job.all_done(); };
    co_await job.wait_until(all_done);
    if (!authentic_.load(std::memory_order_relaxed)) co_return false;
    keys_->receive.advance(run.count);
    co_return true;
}

MutableByteSpan SecureStream::output(std::size_t size) {
    // Grown, never shrunk: resizing down and up again would zero the bytes each time.
    if (out_.size() < size) out_.resize(size);
    return MutableByteSpan(out_).first(size);
}

std::size_t SecureStream::split_into_messages(std::span<const ByteSpan> pieces) {
    parts_.clear();
    message_parts_.clear();
    message_parts_.push_back(0);
    std::size_t room = max_plaintext_size;  // left in the message being filled
    for (ByteSpan piece : pieces) {
        while (!piece.empty()) {
            if (room == 0) {
                message_parts_.push_back(parts_.size());
                room = max_plaintext_size;
            }
            const std::size_t n = std::min(room, piece.size());
            parts_.push_back(piece.first(n));
            piece = piece.subspan(n);
            room -= n;
        }
    }
    if (parts_.empty())
        message_parts_.clear();
    else
        message_parts_.push_back(parts_.size());
    return message_parts_.empty() ? 0 : message_parts_.size() - 1;
}

void SecureStream::seal_message(Aead& aead, std::uint64_t nonce, std::size_t i) {
    const std::span<const ByteSpan> parts(parts_.data() + message_parts_[i],
                                          message_parts_[i + 1] - message_parts_[i]);
    std::size_t length = tag_size;
    for (const ByteSpan part : parts) length += part.size();
    std::uint8_t* at = out_.data() + i * max_frame_size;
    at[0] = static_cast<std::uint8_t>(length >> 8);
    at[1] = static_cast<std::uint8_t>(length);
    aead.seal(nonce, parts, at + length_size);
}

asio::awaitable<Result<void>> SecureStream::write(ByteSpan data) {
    const std::array<ByteSpan, 1> whole{data};
    co_return co_await write_pieces(whole);
}

asio::awaitable<Result<void>> SecureStream::write_pieces(std::span<const ByteSpan> pieces) {
    std::size_t size = 0;
    for (const ByteSpan piece : pieces) size += piece.size();
    const std::size_t messages = split_into_messages(pieces);
    const MutableByteSpan frames = output(size + messages * (length_size + tag_size));
    if (!workers_.empty() && size >= min_shared_plaintext && messages < (std::uint64_t{1} << 32))
        co_return co_await write_shared(messages, frames);
    for (std::size_t i = 0; i < messages; ++i) {
        seal_message(keys_->send.aead(), keys_->send.nonce(), i);
        keys_->send.advance(1);
    }
    co_return co_await inner_->write(frames);
}

asio::awaitable<Result<void>> SecureStream::write_shared(std::size_t messages, ByteSpan sealed) {
    const std::uint64_t first_nonce = keys_->send.nonce();
    keys_->send.advance(messages);
    SharedWork job(co_await asio::this_coro::executor, workers_, messages,
                   [this, first_nonce](std::size_t worker, std::size_t i) {
                       Aead& aead =
                           worker < worker_send_.size() ? worker_send_[worker] : keys_->send.aead();
                       seal_message(aead, first_nonce + i, i);
                   });
    // This thread writes every message as soon as it is sealed, all that are sealed in one go,
    // and seals one itself whenever the next to write is not ready and one is left unclaimed.
    Result<void> written;
    for (std::size_t next = 0; next < messages && written;) {
        std::size_t end = next;
        while (end < messages && job.done(end)) ++end;
        if (end > next) {
            const ByteSpan frames = sealed.subspan(
                next * max_frame_size,
                std::min(sealed.size(), end * max_frame_size) - next * max_frame_size);
            written = co_await inner_->write(frames);
            next = end;
            continue;
        }
        if (job.do_next()) continue;
        const auto next_sealed = [&] { return job.done(next); };
        co_await job.wait_until(next_sealed);
    }
    // After a failed write, what is left is not sealed; what workers are sealing is awaited.
    co_await job.abandon();
    co_return written;
}

asio::awaitable<Result<void>> SecureStream::close() {
    co_return co_await inner_->close();
}

void SecureStream::reset() {
    inner_->reset();
}

}  // namespace p2p::noise
