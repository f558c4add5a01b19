// The handler that speaks no protocol and keeps nothing alive: for behaviours that need no
// per-connection state, and for tests.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "p2p/swarm/handler.hpp"

namespace p2p {

class DummyHandler {
  public:
    using FromBehaviour = std::monostate;
    using ToBehaviour = std::monostate;
    using OutboundInfo = std::monostate;

    std::vector<std::string> inbound_protocols() const { return {}; }
    void on_inbound_stream(std::string, NegotiatedStreamPtr) {}
    void on_outbound_stream(OutboundInfo, std::string, NegotiatedStreamPtr) {}
    void on_outbound_stream_error(OutboundInfo, std::error_code) {}
    void on_behaviour_event(FromBehaviour) {}
    bool keep_alive() const { return false; }
    std::optional<HandlerAction<OutboundInfo, ToBehaviour>> poll() { return std::nullopt; }
};

}  // namespace p2p
