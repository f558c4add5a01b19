// Outbox: what a behaviour has to hand the swarm from poll(). Commands (dial, notify a handler,
// close) go first, in the order they were made; then the events for the program, of which at
// most `max_events` wait (later ones are dropped, so a busy peer cannot make the queue grow).
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "p2p/swarm/behaviour.hpp"

namespace p2p {

template <typename Event, typename In>
class Outbox {
  public:
    using Out = ToSwarm<Event, In>;

    explicit Outbox(std::size_t max_events) : max_events_(max_events) {}

    void push(Out command) { commands_.push_back(std::move(command)); }
    // Queues `event` unless max_events already wait; then it is dropped.
    void emit(Event event) {
        if (events_.size() < max_events_) events_.push_back(std::move(event));
    }
    // The oldest command, else the oldest event, else nothing.
    std::optional<Out> pop() {
        if (!commands_.empty()) {
            Out out = std::move(commands_.front());
            commands_.pop_front();
            return out;
        }
        if (!events_.empty()) {
            Event event = std::move(events_.front());
            events_.pop_front();
            return GenerateEvent<Event>{std::move(event)};
        }
        return std::nullopt;
    }

  private:
    std::size_t max_events_;
    std::deque<Out> commands_;
    std::deque<Event> events_;
};

}  // namespace p2p
