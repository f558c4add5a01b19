// The monitor's records and their JSON forms.
#include <utility>

#include "varnel/json.hpp"
#include "varnel/monitor.hpp"

namespace varnel::monitor {

NetworkState NetworkState::create(std::string local_peer_id) {
    NetworkState state;
    state.local_peer_id = std::move(local_peer_id);
    return state;
}

std::string NetworkState::to_json() const {
    // Every text in the state went through utf8::decode_lossy and every number is finite, so
    // the writer has nothing to refuse.
    auto text = json::to_text(*this);
    return text ? std::move(*text) : std::string("{}");
}

}  // namespace varnel::monitor
