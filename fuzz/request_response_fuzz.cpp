// Request-response framing as a peer writes it: a varint length, that many bytes, then the end of
// the stream. The first input byte sets the size of the chunks the stream hands out. A message
// that is read never exceeds the limit, and is then given to the JSON codec of the node roles.
#include <cstddef>
#include <cstdint>

#include "byte_stream.hpp"
#include "check.hpp"
#include "p2p/protocols/request_response/wire.hpp"
#include "varnel/codecs.hpp"

namespace {

constexpr std::size_t max_size = 4096;

asio::awaitable<p2p::Result<void>> exchange(p2p::Stream& stream) {
    auto message = co_await p2p::request_response::read_message(stream, max_size);
    if (!message) co_return p2p::fail(message.error());
    FUZZ_CHECK(message->size() <= max_size);
    (void)varnel::JsonCodec{}.decode_request(*message);
    (void)varnel::MetricsCodec{}.decode_response(*message);
    co_return co_await p2p::request_response::read_end(stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    fuzz::ByteStream stream(p2p::ByteSpan(data + 1, size - 1), data[0] % 64 + 1);
    (void)fuzz::run(exchange(stream));
    return 0;
}
