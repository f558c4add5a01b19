// The byte buffers of a QUIC stream. The send buffer: ngtcp2 keeps pointers into it until the
// bytes are acknowledged, so appending must never move bytes already handed out, whatever the mix
// of write sizes; and acknowledged bytes must go. The receive buffer: bytes come out in order and
// intact whatever the sizes of packets and reads.
#include "transport/quic/buffers.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

using p2p::quic::RecvBuffer;
using p2p::quic::SendBuffer;

// Byte i of the stream.
std::uint8_t at(std::uint64_t i) {
    return static_cast<std::uint8_t>(i * 7 + (i >> 9));
}

struct Handed {
    const std::uint8_t* data;
    std::size_t size;
    std::uint64_t offset;
};

// Everything from `offset` on, as vectors() hands it out (repeatedly, 16 vectors at a time).
std::vector<Handed> hand_out(SendBuffer& buffer, std::uint64_t offset) {
    std::vector<Handed> out;
    while (offset < buffer.end_offset()) {
        ngtcp2_vec vectors[16];
        const std::size_t count = buffer.vectors(offset, vectors, std::size(vectors));
        if (count == 0) break;
        for (std::size_t i = 0; i < count; ++i) {
            out.push_back({vectors[i].base, vectors[i].len, offset});
            offset += vectors[i].len;
        }
    }
    return out;
}

TEST(QuicSendBuffer, BytesHandedOutStayInPlaceAndIntactWhateverTheWriteSizes) {
    const std::vector<std::vector<std::size_t>> cases = {
        {32, 32, 32},                 // pings
        {20, 16, 200, 300, 70000},    // small messages, then bulk
        {65536, 1, 65535, 2},         // exactly one chunk, then around the boundary
        {200000},                     // one write over several chunks
        {255, 1, 1, 256, 257, 4096},  // around the smallest chunk
    };
    for (const auto& writes : cases) {
        SendBuffer buffer;
        std::vector<Handed> handed;
        std::uint64_t written = 0;
        for (const std::size_t size : writes) {
            std::vector<std::uint8_t> data(size);
            for (std::size_t i = 0; i < size; ++i) data[i] = at(written + i);
            const std::uint64_t before = written;
            buffer.append(data);
            written += size;
            for (const auto& h : hand_out(buffer, before)) handed.push_back(h);
        }
        ASSERT_EQ(buffer.end_offset(), written);
        ASSERT_EQ(buffer.size(), written);
        // Every span handed out after its write still holds its bytes after all later writes.
        std::uint64_t covered = 0;
        for (const auto& h : handed) {
            ASSERT_EQ(h.offset, covered);
            for (std::size_t i = 0; i < h.size; ++i)
                ASSERT_EQ(h.data[i], at(h.offset + i)) << h.offset + i;
            covered += h.size;
        }
        EXPECT_EQ(covered, written);

        buffer.acknowledge(written / 2);
        EXPECT_EQ(buffer.size(), written - written / 2);
        const auto rest = hand_out(buffer, written / 2);
        ASSERT_FALSE(rest.empty());
        EXPECT_EQ(rest.front().data[0], at(written / 2));
        buffer.acknowledge(written);
        EXPECT_EQ(buffer.size(), 0u);
        EXPECT_TRUE(hand_out(buffer, written).empty());
    }
}

TEST(QuicRecvBuffer, BytesComeOutInOrderWhateverThePacketAndReadSizes) {
    struct Case {
        std::vector<std::size_t> packets;
        std::size_t read_size;
    };
    const std::vector<Case> cases = {
        {{32, 32, 32}, 32},                 // pings
        {{1200, 1200, 1200, 1200}, 7},      // packets read in small pieces
        {{1, 300, 65536, 70000, 2}, 4096},  // growing chunks, across the largest size
        {{200000}, 65536},
    };
    for (const auto& c : cases) {
        RecvBuffer buffer;
        std::uint64_t appended = 0;
        std::uint64_t taken = 0;
        const auto drain = [&](std::size_t keep) {
            std::vector<std::uint8_t> out(c.read_size);
            while (buffer.size() > keep) {
                const std::size_t n = buffer.take(out);
                ASSERT_GT(n, 0u);
                for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], at(taken + i)) << taken + i;
                taken += n;
            }
        };
        for (const std::size_t size : c.packets) {
            std::vector<std::uint8_t> data(size);
            for (std::size_t i = 0; i < size; ++i) data[i] = at(appended + i);
            buffer.append(data);
            appended += size;
            drain(size / 2);  // leave part unread, as a slow reader does
        }
        drain(0);
        EXPECT_EQ(taken, appended);
        EXPECT_EQ(buffer.size(), 0u);
    }
}

}  // namespace
