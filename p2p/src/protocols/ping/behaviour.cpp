#include "p2p/protocols/ping/behaviour.hpp"

#include <fmt/format.h>

namespace p2p::ping {

std::string to_string(const Event& event) {
    const std::string result =
        event.result ? fmt::format("Ok({:.3f}ms)",
                                   std::chrono::duration<double, std::milli>(*event.result).count())
                     : fmt::format("Err({})", event.result.error().message());
    return fmt::format("Event {{ peer: {}, connection: {}, result: {} }}", event.peer.to_base58(),
                       event.connection.value, result);
}

void Behaviour::on_connection_handler_event(const PeerId& peer, ConnectionId id,
                                            Result<Rtt> result) {
    if (events_.size() >= max_queued) events_.pop_front();
    events_.push_back(Event{peer, id, std::move(result)});
}

std::optional<ToSwarm<Event, Handler::FromBehaviour>> Behaviour::poll(PollContext&) {
    if (events_.empty()) return std::nullopt;
    Event event = std::move(events_.front());
    events_.pop_front();
    return GenerateEvent<Event>{std::move(event)};
}

}  // namespace p2p::ping
