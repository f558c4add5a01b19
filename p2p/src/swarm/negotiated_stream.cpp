#include "p2p/swarm/negotiated_stream.hpp"

namespace p2p {

NegotiatedStream::NegotiatedStream(StreamPtr inner, std::string protocol,
                                   std::shared_ptr<StreamCounter> counter)
    : inner_(std::move(inner)), protocol_(std::move(protocol)), counter_(std::move(counter)) {
    if (counter_) counter_->acquire();
}

NegotiatedStream::~NegotiatedStream() {
    ignore_for_keep_alive();
}

void NegotiatedStream::ignore_for_keep_alive() {
    if (counter_) {
        counter_->release();
        counter_.reset();
    }
}

asio::awaitable<Result<std::size_t>> NegotiatedStream::read_some(MutableByteSpan buffer) {
    return inner_->read_some(buffer);
}

asio::awaitable<Result<void>> NegotiatedStream::write(ByteSpan data) {
    return inner_->write(data);
}

asio::awaitable<Result<void>> NegotiatedStream::close() {
    return inner_->close();
}

void NegotiatedStream::reset() {
    inner_->reset();
}

}  // namespace p2p
