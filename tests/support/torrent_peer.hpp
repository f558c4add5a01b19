// Test support: a peer on our stack that offers shard files in the torrent protocol the way a
// test tells it to, honest or not. It listens on QUIC at 127.0.0.1, joins the DHT through a
// bootstrap node, publishes itself for each of its shards as a shard node does
// (shard_directory::publish of the announcement a shard node builds) and answers every torrent
// request with the bytes its answer function gives, written on the wire as they are, so a test
// can send what no encoder of ours would write. It runs its own run time on one thread; the
// answer function is called there.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "p2p/core/identity.hpp"
#include "p2p/protocols/identify/behaviour.hpp"
#include "p2p/protocols/kad/behaviour.hpp"
#include "p2p/protocols/request_response/behaviour.hpp"
#include "p2p/swarm/compose.hpp"
#include "p2p/swarm/swarm.hpp"
#include "varnel/node_driver.hpp"
#include "varnel/shard_listener.hpp"

namespace varnel::testing {

// Torrent requests read as messages of ours; answers are raw message bytes.
struct RawAnswerTorrentCodec {
    using Request = TorrentMessage;
    using Response = p2p::Bytes;

    p2p::Result<p2p::Bytes> encode_request(const TorrentMessage& m) const {
        return encode_torrent_message(m);
    }
    p2p::Result<TorrentMessage> decode_request(p2p::ByteSpan b) const {
        return decode_torrent_message(b);
    }
    p2p::Result<p2p::Bytes> encode_response(const p2p::Bytes& bytes) const { return bytes; }
    p2p::Result<p2p::Bytes> decode_response(p2p::ByteSpan b) const {
        return p2p::Bytes(b.begin(), b.end());
    }
};

struct TorrentPeerBehaviour {
    p2p::kad::Behaviour kademlia;
    p2p::identify::Behaviour identify;
    p2p::request_response::Behaviour<RawAnswerTorrentCodec> torrent;
    auto fields() { return std::tie(kademlia, identify, torrent); }
};

class TorrentPeer {
  public:
    using Composed = p2p::Composed<TorrentPeerBehaviour>;
    using Swarm = p2p::Swarm<Composed>;
    // The wire bytes that answer one request.
    using Answer = std::function<p2p::Bytes(const TorrentMessage& request)>;

    // Starts the peer listening on 127.0.0.1 (a port the system picks). Throws when it cannot.
    explicit TorrentPeer(Answer answer);
    ~TorrentPeer();
    TorrentPeer(const TorrentPeer&) = delete;
    TorrentPeer& operator=(const TorrentPeer&) = delete;

    p2p::PeerId peer_id() const { return keypair_.peer_id(); }
    // "/ip4/127.0.0.1/udp/{port}/quic-v1".
    const p2p::Multiaddr& address() const { return address_; }

    // Joins the DHT through `bootstrap` and announces shard n of `total_shards` in `cluster`
    // for every n in `shards`, each publication retried until it is complete; the error names
    // what had not succeeded when `limit` ran out.
    std::expected<void, std::string> announce(const p2p::Multiaddr& bootstrap,
                                              const std::string& cluster,
                                              std::uint32_t total_shards,
                                              const std::vector<std::uint32_t>& shards,
                                              std::chrono::seconds limit);

  private:
    asio::awaitable<void> loop();
    asio::awaitable<std::expected<void, std::string>> join_and_publish(
        p2p::Multiaddr bootstrap, std::string cluster, std::uint32_t total_shards,
        std::vector<std::uint32_t> shards, std::chrono::steady_clock::time_point deadline);

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    p2p::Keypair keypair_;
    Answer answer_;
    std::unique_ptr<Swarm> swarm_;
    p2p::Multiaddr address_;
    std::unique_ptr<node::BootstrapJoiner<Swarm>> joiner_;
    node::KadQueries queries_;
    std::thread thread_;
};

}  // namespace varnel::testing

// The peer's connection manager is compiled once, in torrent_peer.cpp.
extern template class p2p::Swarm<varnel::testing::TorrentPeer::Composed>;
