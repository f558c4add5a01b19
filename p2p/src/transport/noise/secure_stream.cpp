#include "transport/noise/secure_stream.hpp"

#include <algorithm>
#include <cstring>

#include "transport/noise/error.hpp"

namespace p2p::noise {
namespace {

constexpr std::size_t length_size = 2;
// Room for several whole messages, so one read of the inner stream often brings many.
constexpr std::size_t read_buffer_size = 4 * (length_size + max_message_size);

}  // namespace

SecureStream::SecureStream(StreamPtr inner) : inner_(std::move(inner)), in_(read_buffer_size) {}

asio::awaitable<Result<std::size_t>> SecureStream::next_message() {
    for (;;) {
        const std::size_t have = end_ - begin_;
        if (have >= length_size) {
            const std::size_t length = (std::size_t{in_[begin_]} << 8) | in_[begin_ + 1];
            if (have >= length_size + length) co_return length;
        }
        if (begin_ > 0 && in_.size() - end_ < length_size + max_message_size) {
            std::memmove(in_.data(), in_.data() + begin_, have);
            begin_ = 0;
            end_ = have;
        }
        auto got = co_await inner_->read_some(MutableByteSpan(in_).subspan(end_));
        if (!got) co_return fail(got.error());
        if (*got == 0) co_return fail(have == 0 ? Errc::stream_closed : Errc::connection_closed);
        end_ += *got;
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
    out_.resize(length_size + message.size());
    out_[0] = static_cast<std::uint8_t>(message.size() >> 8);
    out_[1] = static_cast<std::uint8_t>(message.size());
    std::copy(message.begin(), message.end(), out_.begin() + length_size);
    co_return co_await inner_->write(out_);
}

void SecureStream::start_transport(TransportKeys keys) {
    keys_ = std::move(keys);
}

asio::awaitable<Result<std::size_t>> SecureStream::read_some(MutableByteSpan buffer) {
    std::size_t filled = 0;
    while (plain_begin_ == plain_end_) {
        if (read_error_) co_return fail(read_error_);
        // Whole messages already here whose plaintext fits are decrypted straight into the
        // caller's buffer, as many as fit; the inner stream is read only when none is here.
        const std::size_t have = end_ - begin_;
        const std::size_t length =
            have >= length_size ? (std::size_t{in_[begin_]} << 8) | in_[begin_ + 1] : 0;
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

asio::awaitable<Result<void>> SecureStream::write(ByteSpan data) {
    const std::size_t messages = (data.size() + max_plaintext_size - 1) / max_plaintext_size;
    out_.resize(data.size() + messages * (length_size + tag_size));
    std::uint8_t* at = out_.data();
    while (!data.empty()) {
        const std::size_t n = std::min(data.size(), max_plaintext_size);
        const std::size_t length = n + tag_size;
        at[0] = static_cast<std::uint8_t>(length >> 8);
        at[1] = static_cast<std::uint8_t>(length);
        keys_->send.encrypt_with_ad({}, data.first(n), at + length_size);
        at += length_size + length;
        data = data.subspan(n);
    }
    co_return co_await inner_->write(out_);
}

asio::awaitable<Result<void>> SecureStream::close() {
    co_return co_await inner_->close();
}

void SecureStream::reset() {
    inner_->reset();
}

}  // namespace p2p::noise
