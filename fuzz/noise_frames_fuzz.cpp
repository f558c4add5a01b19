// Noise transport frames as a peer sends them once the handshake is done: each 2-byte length and
// ciphertext. The input is a list of records (a kind byte, a 2-byte length, the bytes): kind 0
// is a frame that encrypts the bytes under the session's key, as a peer would send it, kind 1
// puts the bytes on the wire as they are (a forged or cut frame, or a length alone). The stream
// hands out what it read in chunks of the size the first byte sets. Reading gives back the
// plaintexts of the leading well-formed frames, in order, and stops with an error at the first
// raw record that holds a byte (no one without the key can forge a frame).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "byte_stream.hpp"
#include "check.hpp"
#include "transport/noise/secure_stream.hpp"

namespace {

const p2p::noise::Key session_key{9};

struct Wire {
    p2p::Bytes bytes;
    p2p::Bytes plaintext;  // of the frames before the first raw record
    bool raw = false;      // a raw record with bytes
};

Wire wire_of(p2p::ByteSpan input) {
    Wire wire;
    p2p::noise::CipherState sender(session_key);
    bool raw_seen = false;
    while (input.size() >= 3) {
        const bool encrypt = input[0] % 2 == 0;
        const std::size_t length = std::min<std::size_t>(
            {std::size_t(input[1]) << 8 | input[2], input.size() - 3,
             encrypt ? p2p::noise::max_plaintext_size : p2p::noise::max_message_size});
        const p2p::ByteSpan part = input.subspan(3, length);
        input = input.subspan(3 + length);
        if (!encrypt) {
            wire.bytes.insert(wire.bytes.end(), part.begin(), part.end());
            raw_seen = raw_seen || !part.empty();
            continue;
        }
        const std::size_t frame = length + p2p::noise::tag_size;
        wire.bytes.push_back(static_cast<std::uint8_t>(frame >> 8));
        wire.bytes.push_back(static_cast<std::uint8_t>(frame));
        const std::size_t at = wire.bytes.size();
        wire.bytes.resize(at + frame);
        sender.encrypt_with_ad({}, part, wire.bytes.data() + at);
        if (!raw_seen) wire.plaintext.insert(wire.plaintext.end(), part.begin(), part.end());
    }
    wire.raw = raw_seen;
    return wire;
}

// Reads to the end into `out`; the error that stopped it, if any.
asio::awaitable<p2p::Result<void>> read_all(p2p::noise::SecureStream& stream, p2p::Bytes& out) {
    std::array<std::uint8_t, 4096> buffer;
    while (true) {
        auto n = co_await stream.read_some(buffer);
        if (!n) co_return p2p::fail(n.error());
        if (*n == 0) co_return p2p::Result<void>{};
        out.insert(out.end(), buffer.begin(), buffer.begin() + *n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Wire wire = wire_of(p2p::ByteSpan(data + 1, size - 1));
    auto inner = std::make_unique<fuzz::ByteStream>(wire.bytes, std::size_t(data[0]) * 8 + 1);
    p2p::noise::SecureStream stream(std::move(inner));
    stream.start_transport({p2p::noise::CipherState(), p2p::noise::CipherState(session_key)});
    p2p::Bytes got;
    const auto read = fuzz::run(read_all(stream, got));
    FUZZ_CHECK(read.has_value() == !wire.raw);
    FUZZ_CHECK(got.size() <= wire.plaintext.size());
    FUZZ_CHECK(std::equal(got.begin(), got.end(), wire.plaintext.begin()));
    if (read) FUZZ_CHECK(got.size() == wire.plaintext.size());
    return 0;
}
