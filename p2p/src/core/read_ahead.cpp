/*
 * Puts bytes already taken from a stream back in front of it. Reads drain those bytes first and
 * then go to the inner stream, while writes and closing pass straight through.
 */
#include "p2p/core/read_ahead.hpp"

#include <memory>

namespace p2p {
namespace {

// Serves `rest` to the reader before the inner stream's own bytes.
class PrefixedStream final : public Stream {
  public:
    PrefixedStream(StreamPtr inner, Bytes rest)
        : inner_(std::move(inner)), rest_(std::move(rest)) {}

    asio::awaitable<Result<std::size_t>> read_some(MutableByteSpan buffer) override {
        if (served_ == rest_.size()) co_return co_await inner_->read_some(buffer);
        if (buffer.empty()) co_return std::size_t{0};
        // A read never mixes both sources: with 5 bytes left over and a buffer of 3, reads return
        // 3, then 2, then inner data.
        const std::size_t n = std::min(buffer.size(), rest_.size() - served_);
        std::memcpy(buffer.data(), rest_.data() + served_, n);
        served_ += n;
        if (served_ == rest_.size()) drop_rest();
        co_return n;
    }
    asio::awaitable<Result<void>> write(ByteSpan data) override { return inner_->write(data); }
    asio::awaitable<Result<void>> close() override { return inner_->close(); }
    void reset() override {
        drop_rest();
        inner_->reset();
    }

  private:
    // Both sizes return to 0 together, which keeps read_some() on the inner stream from then on.
    void drop_rest() {
        rest_ = Bytes();
        served_ = 0;
    }

    StreamPtr inner_;
    Bytes rest_;
    std::size_t served_ = 0;
};

}  // namespace

StreamPtr prepend(StreamPtr stream, Bytes rest) {
    if (rest.empty()) return stream;
    return std::make_unique<PrefixedStream>(std::move(stream), std::move(rest));
}

}  // namespace p2p
