// Memory for ngtcp2's connection state. ngtcp2 carves much of a connection out of blocks it
// takes whole and fills from the front: each key-sorted list (connection ids, stream ids, ACK
// ranges) takes room for eight of its nodes at its first insert, the stream slab room for 64
// streams — blocks of 8 to 12 KiB of which a held, idle connection writes the first few hundred
// bytes. From the C heap such a block is resident wherever an earlier owner of that memory wrote;
// PagePool serves blocks of a page and more from pages of their own, which it returns to the
// kernel when they are freed, so a connection keeps resident only the pages it wrote. Smaller
// requests go to the C heap, and so do zero-filled ones: ngtcp2 zero-fills only what it then
// writes whole (the connection object, hash tables), which packs tighter there.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include <ngtcp2/ngtcp2.h>

namespace p2p::quic {

class PagePool {
  public:
    // Reserves `reserve` bytes of address space (none of it resident until written). Requests of
    // at least `threshold` bytes and at most `largest` get pages of their own; others, and every
    // request once the reservation is used up, go to the C heap. Every block is aligned like
    // malloc's.
    explicit PagePool(std::size_t reserve, std::size_t threshold = 4096,
                      std::size_t largest = 256 * 1024);
    ~PagePool();
    PagePool(const PagePool&) = delete;
    PagePool& operator=(const PagePool&) = delete;

    // malloc, calloc, realloc and free: the same contract, for blocks of this pool or the C heap.
    void* allocate(std::size_t size);
    void* allocate_zeroed(std::size_t count, std::size_t size);
    void* reallocate(void* block, std::size_t size);
    void release(void* block);

    // Whether `block` lies in this pool's pages (not the C heap).
    bool owns(const void* block) const;
    // ngtcp2's allocator interface over this pool; valid while the pool lives.
    const ngtcp2_mem* mem() const { return &mem_; }

  private:
    struct Header;
    // The pages a block of `size` bytes takes, or 0 if it belongs to the C heap.
    std::size_t pages_for(std::size_t size) const;
    // A free run of `pages` pages, or nullptr when the reservation is used up.
    std::byte* take(std::size_t pages);
    void* place(std::byte* run, std::size_t pages, std::size_t size);

    std::size_t page_ = 0;
    std::size_t threshold_;
    std::size_t largest_pages_;
    std::byte* base_ = nullptr;
    std::size_t reserved_ = 0;
    ngtcp2_mem mem_{};

    // The last lock ever taken: ngtcp2 allocates under a connection's mutex, and nothing is
    // locked or called under this one.
    std::mutex mutex_;
    std::size_t writable_ = 0;  // bytes of the reservation made readable and writable
    std::size_t used_ = 0;      // bytes handed out at least once
    // Free runs by page count (index pages - 1). Cold runs were given back to the kernel; warm
    // ones are still resident, a few kept so that churning connections do not pay a system call
    // and page faults for every block.
    std::vector<std::vector<std::byte*>> cold_;
    std::vector<std::vector<std::byte*>> warm_;
};

// The pool of every QUIC connection's ngtcp2 state: one per process, never destroyed (connections
// may end during static destruction).
const ngtcp2_mem* connection_memory();

}  // namespace p2p::quic
