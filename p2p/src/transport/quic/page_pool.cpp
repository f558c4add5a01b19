#include "transport/quic/page_pool.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace p2p::quic {

// At the start of every block of the pool; keeps the caller's bytes aligned like malloc's.
struct alignas(16) PagePool::Header {
    std::size_t pages;
    std::size_t size;  // what the caller asked for: the bytes a move must keep
};

namespace {

// Free runs kept resident per page count; beyond, freed pages go back to the kernel.
constexpr std::size_t warm_runs = 8;
// The reservation is made writable in steps of this size.
constexpr std::size_t growth_step = 1024 * 1024;

std::size_t round_up(std::size_t n, std::size_t unit) {
    return (n + unit - 1) / unit * unit;
}

// Records a free run. This runs inside ngtcp2's C code, where nothing may throw: a run that
// cannot be recorded is lost (its address space, not memory: its pages are not resident).
void keep(std::vector<std::byte*>& runs, std::byte* run) noexcept {
    try {
        runs.push_back(run);
    } catch (const std::bad_alloc&) {
    }
}

}  // namespace

PagePool::PagePool(std::size_t reserve, std::size_t threshold, std::size_t largest)
    : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))), threshold_(threshold) {
    largest_pages_ = std::max<std::size_t>(1, round_up(largest, page_) / page_);
    reserved_ = round_up(reserve, page_);
    void* base = reserved_ ? ::mmap(nullptr, reserved_, PROT_NONE,
                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                           : MAP_FAILED;
    if (base == MAP_FAILED) {
        reserved_ = 0;  // everything goes to the C heap
    } else {
        base_ = static_cast<std::byte*>(base);
        // A huge page would make a whole 2 MiB resident for the first byte written.
        ::madvise(base_, reserved_, MADV_NOHUGEPAGE);
    }
    cold_.resize(largest_pages_);
    warm_.resize(largest_pages_);
    mem_ = ngtcp2_mem{
        this,
        [](std::size_t size, void* pool) { return static_cast<PagePool*>(pool)->allocate(size); },
        [](void* block, void* pool) { static_cast<PagePool*>(pool)->release(block); },
        [](std::size_t count, std::size_t size, void* pool) {
            return static_cast<PagePool*>(pool)->allocate_zeroed(count, size);
        },
        [](void* block, std::size_t size, void* pool) {
            return static_cast<PagePool*>(pool)->reallocate(block, size);
        },
    };
}

PagePool::~PagePool() {
    if (base_) ::munmap(base_, reserved_);
}

bool PagePool::owns(const void* block) const {
    const auto* p = static_cast<const std::byte*>(block);
    return base_ != nullptr && p >= base_ && p < base_ + reserved_;
}

std::byte* PagePool::take(std::size_t pages) {
    std::lock_guard lock(mutex_);
    for (auto* runs : {&warm_[pages - 1], &cold_[pages - 1]}) {
        if (runs->empty()) continue;
        std::byte* run = runs->back();
        runs->pop_back();
        return run;
    }
    const std::size_t bytes = pages * page_;
    if (bytes > reserved_ - used_) return nullptr;
    if (used_ + bytes > writable_) {
        const std::size_t step =
            std::min(round_up(std::max(growth_step, used_ + bytes - writable_), page_),
                     reserved_ - writable_);
        if (::mprotect(base_ + writable_, step, PROT_READ | PROT_WRITE) != 0) return nullptr;
        writable_ += step;
    }
    std::byte* run = base_ + used_;
    used_ += bytes;
    return run;
}

void* PagePool::place(std::byte* run, std::size_t pages, std::size_t size) {
    new (run) Header{pages, size};
    return run + sizeof(Header);
}

std::size_t PagePool::pages_for(std::size_t size) const {
    if (size < threshold_ || size > largest_pages_ * page_ - sizeof(Header)) return 0;
    return round_up(size + sizeof(Header), page_) / page_;
}

void* PagePool::allocate(std::size_t size) {
    const std::size_t pages = pages_for(size);
    if (pages == 0) return std::malloc(size);
    std::byte* run = take(pages);
    return run ? place(run, pages, size) : std::malloc(size);
}

void* PagePool::allocate_zeroed(std::size_t count, std::size_t size) {
    // An overflowing product is refused here, as calloc would: under the sanitizers calloc
    // reports it as an error instead of returning null.
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    return std::calloc(count, size);
}

void* PagePool::reallocate(void* block, std::size_t size) {
    if (block == nullptr) return allocate(size);
    if (size == 0) {
        release(block);
        return nullptr;
    }
    if (!owns(block)) {
        const std::size_t pages = pages_for(size);
        if (pages == 0) return std::realloc(block, size);
        std::byte* run = take(pages);
        if (!run) return std::realloc(block, size);
        void* moved = place(run, pages, size);
        std::memcpy(moved, block, std::min(::malloc_usable_size(block), size));
        std::free(block);
        return moved;
    }
    auto* header = reinterpret_cast<Header*>(static_cast<std::byte*>(block) - sizeof(Header));
    if (size + sizeof(Header) <= header->pages * page_) {
        header->size = size;
        return block;
    }
    void* moved = allocate(size);
    if (!moved) return nullptr;
    std::memcpy(moved, block, header->size);
    release(block);
    return moved;
}

void PagePool::release(void* block) {
    if (block == nullptr) return;
    if (!owns(block)) {
        std::free(block);
        return;
    }
    std::byte* run = static_cast<std::byte*>(block) - sizeof(Header);
    const std::size_t pages = reinterpret_cast<Header*>(run)->pages;
    {
        std::lock_guard lock(mutex_);
        auto& warm = warm_[pages - 1];
        if (warm.size() < warm_runs) {
            keep(warm, run);
            return;
        }
    }
    // The kernel drops the pages; they read as zeros when next touched.
    ::madvise(run, pages * page_, MADV_DONTNEED);
    std::lock_guard lock(mutex_);
    keep(cold_[pages - 1], run);
}

const ngtcp2_mem* connection_memory() {
    // Address space only: pages become resident as connections write them.
    static PagePool* pool = new PagePool(std::size_t{16} << 30);
    return pool->mem();
}

}  // namespace p2p::quic
