// Two transports behind one: every listen or dial address goes to the first transport that
// supports it, the first one asked first. Inbound connections come from whichever listener
// accepted them; both kinds of connection look alike (PeerId plus muxer).
#pragma once

#include "p2p/core/transport.hpp"

namespace p2p {

TransportHandle make_choice_transport(TransportHandle first, TransportHandle second);

}  // namespace p2p
