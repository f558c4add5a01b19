// The allocator ngtcp2's connection state lives in: malloc's contract (alignment, every byte
// usable, calloc zeroed, realloc keeps the contents) over sizes on both sides of the pool's
// bounds, blocks moving between the pool and the C heap, a used-up reservation, and several
// threads at once.
#include "transport/quic/page_pool.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using p2p::quic::PagePool;

constexpr std::size_t threshold = 4096;
constexpr std::size_t largest = 256 * 1024;

std::uint8_t pattern(std::size_t i, std::size_t seed) {
    return static_cast<std::uint8_t>(i * 31 + seed);
}

void fill(void* block, std::size_t size, std::size_t seed) {
    auto* bytes = static_cast<std::uint8_t*>(block);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = pattern(i, seed);
}

// The index of the first byte that is not the pattern, or `size`.
std::size_t intact(const void* block, std::size_t size, std::size_t seed) {
    const auto* bytes = static_cast<const std::uint8_t*>(block);
    for (std::size_t i = 0; i < size; ++i)
        if (bytes[i] != pattern(i, seed)) return i;
    return size;
}

bool aligned(const void* block) {
    return reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t) == 0;
}

struct Size {
    std::size_t size;
    bool in_pool;
};

// Around the threshold, ngtcp2's own block sizes (key-sorted list, frame and stream slabs),
// around the largest pooled size and beyond.
const std::vector<Size> sizes = {
    {1, false},           {16, false},      {4095, false},    {4096, true},  {4097, true},
    {7192, true},         {8216, true},     {11288, true},    {12184, true}, {65536, true},
    {largest - 16, true}, {largest, false}, {1 << 20, false},
};

TEST(QuicPagePool, BlocksAreAlignedWritableWholeAndServedByTheirSize) {
    PagePool pool(64 << 20, threshold, largest);
    std::vector<void*> blocks;
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        const auto [size, in_pool] = sizes[k];
        void* block = pool.allocate(size);
        ASSERT_NE(block, nullptr) << size;
        EXPECT_TRUE(aligned(block)) << size;
        EXPECT_EQ(pool.owns(block), in_pool) << size;
        fill(block, size, k);
        blocks.push_back(block);
    }
    // Neighbours did not overwrite each other.
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        EXPECT_EQ(intact(blocks[k], sizes[k].size, k), sizes[k].size) << sizes[k].size;
        pool.release(blocks[k]);
    }
    pool.release(nullptr);
}

TEST(QuicPagePool, ReusedBlocksAreIntactAndCallocIsZeroed) {
    PagePool pool(64 << 20, threshold, largest);
    // Many rounds over one size: freed runs come back warm, then given back to the kernel.
    for (const auto& [size, in_pool] : sizes) {
        if (size > largest) continue;
        for (int round = 0; round < 3; ++round) {
            std::vector<void*> blocks;
            for (std::size_t i = 0; i < 20; ++i) {
                blocks.push_back(pool.allocate(size));
                fill(blocks.back(), size, i + round);
            }
            for (std::size_t i = 0; i < blocks.size(); ++i) {
                ASSERT_EQ(intact(blocks[i], size, i + round), size) << size;
                pool.release(blocks[i]);
            }
            auto* zeroed = static_cast<std::uint8_t*>(pool.allocate_zeroed(size / 8 + 1, 8));
            ASSERT_NE(zeroed, nullptr);
            EXPECT_TRUE(aligned(zeroed));
            EXPECT_EQ(std::count(zeroed, zeroed + (size / 8 + 1) * 8, 0),
                      static_cast<long>((size / 8 + 1) * 8))
                << size;
            pool.release(zeroed);
        }
    }
    EXPECT_EQ(pool.allocate_zeroed(SIZE_MAX / 2, 4), nullptr);
}

TEST(QuicPagePool, ReallocKeepsTheContentsWhereverTheBlockMoves) {
    struct Case {
        std::size_t from, to;
    };
    const std::vector<Case> cases = {
        {100, 200},        // C heap to C heap
        {100, 8216},       // C heap to the pool
        {8216, 12184},     // within the run it has (three pages)
        {8216, 20000},     // to a larger run
        {20000, 5000},     // shrinking in place
        {12184, 100},      // to a size the pool would not serve: stays, contents kept
        {12184, 1 << 20},  // beyond the pool, to the C heap
        {1 << 20, 8216},   // back from the C heap
    };
    PagePool pool(64 << 20, threshold, largest);
    for (const auto& [from, to] : cases) {
        void* block = pool.allocate(from);
        fill(block, from, from);
        void* moved = pool.reallocate(block, to);
        ASSERT_NE(moved, nullptr) << from << " -> " << to;
        EXPECT_TRUE(aligned(moved));
        EXPECT_EQ(intact(moved, std::min(from, to), from), std::min(from, to))
            << from << " -> " << to;
        fill(moved, to, to);  // the new size is writable whole
        EXPECT_EQ(intact(moved, to, to), to);
        pool.release(moved);
    }
    void* fresh = pool.reallocate(nullptr, 9000);
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(pool.owns(fresh));
    EXPECT_EQ(pool.reallocate(fresh, 0), nullptr);  // freed
}

TEST(QuicPagePool, AUsedUpReservationHandsOutFromTheCHeap) {
    for (const std::size_t reserve : {std::size_t{0}, std::size_t{64 * 1024}}) {
        PagePool pool(reserve, threshold, largest);
        std::vector<void*> blocks;
        for (std::size_t i = 0; i < 40; ++i) {
            blocks.push_back(pool.allocate(8216));
            ASSERT_NE(blocks.back(), nullptr);
            fill(blocks.back(), 8216, i);
        }
        EXPECT_FALSE(pool.owns(blocks.back())) << reserve;
        void* grown = pool.reallocate(blocks.back(), 12184);
        ASSERT_NE(grown, nullptr);
        EXPECT_EQ(intact(grown, 8216, blocks.size() - 1), 8216u);
        blocks.back() = grown;
        for (std::size_t i = 0; i + 1 < blocks.size(); ++i)
            EXPECT_EQ(intact(blocks[i], 8216, i), 8216u);
        for (void* block : blocks) pool.release(block);
    }
}

TEST(QuicPagePool, ServesNgtcp2FromSeveralThreads) {
    PagePool pool(64 << 20, threshold, largest);
    const ngtcp2_mem* mem = pool.mem();
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::pair<void*, std::size_t>> held;
            for (std::size_t i = 0; i < 3000; ++i) {
                const std::size_t size = sizes[(i * 7 + t) % 10].size;  // up to 64 KiB
                void* block = i % 5 == 0 ? mem->calloc(1, size, mem->user_data)
                                         : mem->malloc(size, mem->user_data);
                fill(block, size, i);
                held.emplace_back(block, i);
                if (held.size() > 16) {
                    const auto [old, seed] = held.front();
                    const std::size_t old_size = sizes[(seed * 7 + t) % 10].size;
                    if (intact(old, old_size, seed) != old_size) ++failures[t];
                    mem->free(old, mem->user_data);
                    held.erase(held.begin());
                }
            }
            for (auto [block, seed] : held) mem->free(block, mem->user_data);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
