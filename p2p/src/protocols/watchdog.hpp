// A deadline for the operations of a stream: Watchdog resets the stream when its time is up,
// which ends whatever is pending on it with an error. Every awaited stream exchange of the
// protocols runs under one, so a silent peer can hold nothing open for long.
#pragma once

#include <chrono>
#include <memory>

#include <asio/any_io_executor.hpp>

#include "p2p/core/stream.hpp"

namespace p2p {

class Watchdog {
  public:
    // Arms the deadline at now + `timeout`. Must be used on `executor` (the coroutine's own),
    // and must not outlive `stream`.
    Watchdog(const asio::any_io_executor& executor, Stream& stream,
             std::chrono::steady_clock::duration timeout);
    ~Watchdog();  // disarms
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // True once the deadline passed and the stream was reset.
    bool fired() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace p2p
