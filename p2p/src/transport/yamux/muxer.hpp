// A Yamux session over a secured byte stream, behind the common Muxer interface. One reader and
// one writer coroutine drive the Session on the connection's strand; stream operations hop to
// that strand and wait there for data, window or the end of the stream.
#pragma once

#include <asio/any_io_executor.hpp>

#include "p2p/core/muxer.hpp"
#include "transport/yamux/session.hpp"

namespace p2p::yamux {

// Starts the session over `connection`. `strand` must be the strand the connection's own I/O
// runs on (the socket's executor); everything of the session happens there.
MuxerPtr start_muxer(StreamPtr connection, asio::any_io_executor strand, Role role,
                     Config config = {});

}  // namespace p2p::yamux
