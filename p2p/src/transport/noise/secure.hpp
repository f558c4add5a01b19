// Runs the libp2p Noise handshake over a byte stream (after "/noise" was negotiated on it) and
// returns the secured stream with the remote's authenticated identity.
#pragma once

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "transport/noise/handshake.hpp"
#include "transport/noise/secure_stream.hpp"

namespace p2p::noise {

struct Secured {
    PeerId remote_peer;
    PublicKey remote_key;
    std::unique_ptr<SecureStream> stream;
};

// Errors: those of Handshake (Errc::peer_id_mismatch when `expected_remote` is set and the
// remote is another peer), and of the inner stream. No time limit: the caller bounds it.
// `workers`: where the secured stream seals and opens large runs of messages (SecureStream).
asio::awaitable<Result<Secured>> secure(StreamPtr inner, std::shared_ptr<const Config> config,
                                        Role role, std::optional<PeerId> expected_remote = {},
                                        std::vector<asio::any_io_executor> workers = {});

}  // namespace p2p::noise
