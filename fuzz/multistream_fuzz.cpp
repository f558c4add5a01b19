// multistream-select as either side hears it from a peer: the input, cut into frames, is fed to
// a listener and to a dialer until each agrees, fails, or the input ends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "p2p/core/multistream.hpp"

namespace {

template <typename State>
void feed(State state, p2p::ByteSpan input, const std::vector<std::string>& protocols) {
    (void)state.start();
    for (;;) {
        auto frame = p2p::decode_frame(input, p2p::multistream::max_message_size);
        if (!frame || !*frame) return;
        input = input.subspan((*frame)->size);
        auto message = p2p::multistream::decode_message((*frame)->payload);
        if (!message) return;
        auto step = state.on_message(*message);
        if (!step) return;
        if (step->selected) {
            FUZZ_CHECK(std::find(protocols.begin(), protocols.end(), *step->selected) !=
                       protocols.end());
            return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> protocols = {"/noise", "/yamux/1.0.0", "/ipfs/id/1.0.0"};
    const p2p::ByteSpan input(data, size);
    feed(p2p::multistream::ListenerState(protocols), input, protocols);
    feed(p2p::multistream::DialerState(protocols), input, protocols);
    return 0;
}
