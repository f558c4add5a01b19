// Varint-length-prefixed frames as every length-prefixed protocol reads them: a frame never
// exceeds its limit or the input, and a decoded varint is the minimal encoding of its value.
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "p2p/core/varint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the limit, so small and large limits both get exercised.
    const std::size_t max_size = std::size_t{1} << (data[0] % 24);
    p2p::ByteSpan input(data + 1, size - 1);

    if (auto varint = p2p::decode_varint(input, UINT64_MAX); varint && *varint) {
        const p2p::Bytes minimal = p2p::encode_varint((*varint)->value);
        FUZZ_CHECK(minimal.size() == (*varint)->size);
        FUZZ_CHECK(std::equal(minimal.begin(), minimal.end(), input.begin()));
    }
    for (;;) {
        auto frame = p2p::decode_frame(input, max_size);
        if (!frame || !*frame) break;
        FUZZ_CHECK((*frame)->payload.size() <= max_size);
        FUZZ_CHECK((*frame)->size <= input.size() && (*frame)->size > (*frame)->payload.size());
        input = input.subspan((*frame)->size);
    }
    return 0;
}
