#include "protocols/watchdog.hpp"

#include <asio/steady_timer.hpp>

namespace p2p {

struct Watchdog::State {
    explicit State(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    Stream* stream = nullptr;
    bool fired = false;
};

Watchdog::Watchdog(const asio::any_io_executor& executor, Stream& stream,
                   std::chrono::steady_clock::duration timeout)
    : state_(std::make_shared<State>(executor)) {
    state_->stream = &stream;
    state_->timer.expires_after(timeout);
    state_->timer.async_wait([state = state_](std::error_code ec) {
        if (ec || state->stream == nullptr) return;
        state->fired = true;
        state->stream->reset();
    });
}

Watchdog::~Watchdog() {
    state_->stream = nullptr;
    state_->timer.cancel();
}

bool Watchdog::fired() const {
    return state_->fired;
}

}  // namespace p2p
