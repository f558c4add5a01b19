/*
 * Passes log messages to one process-wide sink, with an atomic flag that answers enabled() without
 * taking the mutex.
 */
#include "p2p/core/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace p2p::log {
namespace {

std::mutex mutex;
std::shared_ptr<const Sink> current;  // guarded by mutex
std::atomic<bool> active{false};

}  // namespace

void set_sink(Sink sink) {
    std::lock_guard lock(mutex);
    current = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    active = current != nullptr;
}

bool enabled() {
    return active.load(std::memory_order_relaxed);
}

// The sink runs with the mutex held, so calls never overlap, and it must not call write() or
// set_sink() itself.
void write(Level level, std::string_view message) {
    std::lock_guard lock(mutex);
    if (current) (*current)(level, message);
}

}  // namespace p2p::log
