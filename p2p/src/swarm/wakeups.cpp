#include "p2p/swarm/detail/wakeups.hpp"

#include <chrono>
#include <unordered_set>
#include <utility>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

namespace p2p::swarm_detail {

// Shared with every Waker: a waker posts into the strand, marks its connection (or the
// behaviour) and schedules one pump for everything that piled up.
struct Wakeups::State {
    explicit State(asio::any_io_executor s, std::function<void()> p)
        : strand(std::move(s)), pump(std::move(p)) {}
    asio::any_io_executor strand;
    std::function<void()> pump;  // empty once stopped
    std::unordered_set<ConnectionId> marked;
    bool scheduled = false;
};

Wakeups::Wakeups(asio::any_io_executor strand, std::function<void()> pump)
    : state_(std::make_shared<State>(std::move(strand), std::move(pump))) {}

Wakeups::~Wakeups() {
    stop();
}

void Wakeups::stop() {
    state_->pump = nullptr;
}

Waker Wakeups::make_waker(std::optional<ConnectionId> id) const {
    return Waker([weak = std::weak_ptr<State>(state_), id] {
        auto state = weak.lock();
        if (!state) return;
        asio::post(state->strand, [state, id] {
            if (!state->pump) return;
            if (id) state->marked.insert(*id);
            schedule(state);
        });
    });
}

void Wakeups::wake_behaviour() {
    schedule(state_);
}

void Wakeups::wake_connection(ConnectionId id) {
    state_->marked.insert(id);
    schedule(state_);
}

std::optional<ConnectionId> Wakeups::take_marked() {
    if (state_->marked.empty()) return std::nullopt;
    const ConnectionId id = *state_->marked.begin();
    state_->marked.erase(state_->marked.begin());
    return id;
}

bool Wakeups::any_marked() const {
    return !state_->marked.empty();
}

void Wakeups::schedule(const std::shared_ptr<State>& state) {
    if (state->scheduled || !state->pump) return;
    state->scheduled = true;
    asio::post(state->strand, [state] {
        state->scheduled = false;
        if (state->pump) state->pump();
    });
}

EventSignal::EventSignal(asio::any_io_executor strand) : timer_(std::move(strand)) {
    timer_.expires_at(std::chrono::steady_clock::time_point::max());
}

void EventSignal::notify() {
    timer_.cancel();
}

asio::awaitable<void> EventSignal::wait() {
    std::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    timer_.expires_at(std::chrono::steady_clock::time_point::max());
}

asio::any_io_executor make_strand(const asio::any_io_executor& io) {
    return asio::make_strand(io);
}

}  // namespace p2p::swarm_detail
