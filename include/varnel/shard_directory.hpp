// The cluster's shard directory in the DHT: how a shard node publishes its announcement so that
// every replica of every shard can be found, and how any node (shard node, dialer, monitor)
// reads all of them into a KademliaShardDiscovery.
//
// Records stored under one key overwrite each other on the nodes that keep them, so the record
// under the shard key ("/llama-cluster/{cluster}/shard/{n}") holds only the announcement of the
// node that published last. A shard node therefore publishes three things, every time:
//
//   1. its announcement under the shard key (the plain record, for readers that know only it);
//   2. the same announcement under its own provider key,
//      "/llama-cluster/{cluster}/shard/{n}/provider/{peer_id}", which no other node writes;
//   3. itself as a provider of the shard key (ADD_PROVIDER), so the DHT lists every node that
//      serves the shard.
//
// A reader asks for the providers of each shard key and for the record under it, then for the
// record under each provider's key. The DHT's provider lists only name a peer when that peer
// announced itself (a node cannot add another as provider), and a provider record counts only
// when the announcement in it names that provider and that shard, so one node cannot stand in
// for another. The record under the shard key counts only when its announcement names one of
// the shard's providers.
//
// Threads: every call runs on the swarm's strand. `kademlia` returns the swarm's Kademlia
// behaviour through `swarm.behaviour()` (so the swarm wakes and sends the queries at once):
//
//     auto kademlia = [&swarm]() -> p2p::kad::Behaviour& { return swarm.behaviour().kademlia; };
//     co_await shard_directory::read_cluster(kademlia, queries, discovery);
//
// The loop must hand every Kademlia event to `queries.on_event` meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "p2p/core/peer_id.hpp"
#include "p2p/protocols/kad/behaviour.hpp"
#include "varnel/kademlia_shard_discovery.hpp"
#include "varnel/node_driver.hpp"

namespace varnel::shard_directory {

// Access to the swarm's Kademlia behaviour (see above).
using KademliaAccess = std::function<p2p::kad::Behaviour&()>;

// "/llama-cluster/{cluster}/shard/{n}/provider/{peer_id}": where one node keeps its own
// announcement of shard n.
std::string provider_key(std::string_view cluster, std::uint32_t shard_id,
                         std::string_view peer_id);

// What one publication reached.
struct PublishOutcome {
    std::size_t shard_record_peers = 0;     // peers that stored the record under the shard key
    std::size_t provider_record_peers = 0;  // peers that stored it under the provider key
    std::size_t provider_peers = 0;         // peers told that we provide the shard key
    std::vector<std::string> errors;        // "{what}: {why}", one per step that failed

    // Every step reached at least one peer.
    bool complete() const { return errors.empty(); }
};

// Publishes `announcement` in `discovery`'s cluster in the three ways above, all at once, and
// waits for the three queries. Errors name the step and the query's error (QuorumFailed when no
// peer was reached, for instance while the node has not joined yet) or the local store's
// refusal.
asio::awaitable<PublishOutcome> publish(KademliaAccess kademlia, node::KadQueries& queries,
                                        const KademliaShardDiscovery& discovery,
                                        const ShardAnnouncement& announcement);

// What one reading found.
struct ReadOutcome {
    // For each shard read, the peers the DHT names as its providers (those that could be found;
    // a seeder for the shard's file is among them).
    std::map<std::uint32_t, std::vector<p2p::PeerId>> providers;
    // Announcements that `discovery` accepted (fresh and valid), over all shards.
    std::size_t accepted = 0;
};

// Reads the announcements of one shard into `discovery` (process_shard_record, with its
// console lines): the providers of its key and the record under it, then each provider's own
// record, the queries of each stage at once.
asio::awaitable<ReadOutcome> read_shard(KademliaAccess kademlia, node::KadQueries& queries,
                                        KademliaShardDiscovery& discovery, std::uint32_t shard_id);

// Reads every shard of the cluster: shards 0 to n - 1, where n is `shard_count`, else the
// registry's expected count, else the count the announcements of shard 0 give (shard 0 is read
// first to learn it; nothing more is read when none is found), at most max_total_shards shards. All
// shards are read at once.
asio::awaitable<ReadOutcome> read_cluster(KademliaAccess kademlia, node::KadQueries& queries,
                                          KademliaShardDiscovery& discovery,
                                          std::optional<std::uint32_t> shard_count = {});

}  // namespace varnel::shard_directory
