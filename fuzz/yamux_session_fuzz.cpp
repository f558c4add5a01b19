// Yamux frames as a peer sends them: the input, cut into pieces at positions the input itself
// chooses, goes to a server session and to a client session whose owner keeps reading every
// stream. Whatever arrives, the session's bounds hold: at most max_streams streams, no stream
// holds more unread data than its window, nothing is queued once the session has ended.
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "transport/yamux/session.hpp"

namespace {

void feed(p2p::yamux::Role role, p2p::ByteSpan input) {
    p2p::yamux::Config config;
    config.max_streams = 8;
    p2p::yamux::Session session(role, config);
    std::vector<p2p::yamux::StreamId> streams;
    p2p::Bytes sink, buffer(4096);
    // The first byte sets the piece size.
    const std::size_t piece = input.empty() ? 1 : input[0] % 64 + 1;
    while (!input.empty()) {
        const std::size_t n = std::min(piece, input.size());
        session.receive(input.first(n));
        input = input.subspan(n);
        while (auto id = session.accept_stream()) streams.push_back(*id);
        for (auto id : streams) {
            const auto state = session.stream(id);
            FUZZ_CHECK(state.readable <= session.receive_window(id) || state.error);
            session.read(id, buffer);
            session.write(id, p2p::ByteSpan(buffer).first(100));
        }
        FUZZ_CHECK(session.stream_count() <= config.max_streams);
        session.take_output(sink);
        if (session.ended()) {
            session.receive(input);
            FUZZ_CHECK(session.output_size() == 0);
            return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const p2p::ByteSpan input(data, size);
    feed(p2p::yamux::Role::Server, input);
    feed(p2p::yamux::Role::Client, input);
    return 0;
}
