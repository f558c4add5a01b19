// The shard node's composed behaviour and its event's diagnostic text.
#include <fmt/format.h>

#include "varnel/node_driver.hpp"
#include "varnel/shard_listener.hpp"

namespace varnel::shard_listener {
namespace {

// The request timeout of the metrics and torrent protocols: an answer that needs no long work.
constexpr std::chrono::seconds quick_request_timeout{30};
// Piece buffers a download keeps for the answers to come: about the requests one seeder has in
// flight, so a single seeder's pieces are all read into reused memory.
constexpr std::size_t piece_buffers_kept = 8;

}  // namespace

std::string to_string(const ShardBehaviourEvent& event) {
    return fmt::format("ShardBehaviourEvent: {}",
                       std::visit([](const auto& e) { return to_string(e); }, event));
}

ComposedShardBehaviour make_behaviour(const p2p::Keypair& keypair) {
    p2p::request_response::Config json_config;
    json_config.protocols = {std::string(json_protocol)};
    json_config.request_timeout = json_request_timeout;
    p2p::request_response::Config metrics_config;
    metrics_config.protocols = {std::string(metrics_protocol)};
    metrics_config.request_timeout = quick_request_timeout;
    p2p::request_response::Config torrent_config;
    torrent_config.protocols = {std::string(torrent_protocol)};
    torrent_config.request_timeout = quick_request_timeout;
    torrent_config.max_message_size = torrent_max_message_size;
    return ComposedShardBehaviour(ShardBehaviour{
        .kademlia = node::make_kademlia(keypair.peer_id()),
        .identify = node::make_identify(keypair, protocol_version),
        .ping = node::make_ping(),
        .request_response = p2p::request_response::Behaviour<JsonCodec>(std::move(json_config)),
        .metrics = p2p::request_response::Behaviour<MetricsCodec>(std::move(metrics_config)),
        .torrent = p2p::request_response::Behaviour<TorrentCodec>(
            std::move(torrent_config),
            TorrentCodec{.buffers = std::make_shared<PieceBuffers>(piece_buffers_kept)}),
        .relay = p2p::relay::Behaviour(keypair),
    });
}

}  // namespace varnel::shard_listener
