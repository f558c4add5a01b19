// Noise handshake messages as a peer sends them: the input is split into up to three messages
// (2-byte big-endian lengths, as on the wire) and fed to our responder, and its first message
// to our initiator (after its message 1). Every step either succeeds or fails with an error;
// after a failure no further message is accepted.
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "transport/noise/handshake.hpp"

namespace {

std::vector<p2p::ByteSpan> messages_of(p2p::ByteSpan input) {
    std::vector<p2p::ByteSpan> messages;
    while (input.size() >= 2 && messages.size() < 3) {
        const std::size_t length =
            std::min<std::size_t>((input[0] << 8) | input[1], input.size() - 2);
        messages.push_back(input.subspan(2, length));
        input = input.subspan(2 + length);
    }
    return messages;
}

void feed(const std::shared_ptr<const p2p::noise::Config>& config, p2p::noise::Role role,
          const std::vector<p2p::ByteSpan>& messages) {
    auto handshake = p2p::noise::Handshake::create(config, role);
    FUZZ_CHECK(handshake.has_value());
    FUZZ_CHECK(handshake->start().has_value());
    bool failed = false;
    for (const auto message : messages) {
        auto step = handshake->receive(message);
        if (failed) FUZZ_CHECK(!step);
        if (!step) failed = true;
        if (step && step->done) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto identity = *p2p::Keypair::from_ed25519_seed(p2p::Bytes(32, 1));
    static const auto config = p2p::noise::Config::with_static_key(
        identity, *p2p::noise::DhKeypair::from_private(p2p::noise::Key{7}));
    const auto messages = messages_of(p2p::ByteSpan(data, size));
    feed(config, p2p::noise::Role::Responder, messages);
    feed(config, p2p::noise::Role::Initiator, messages);
    return 0;
}
