// Traffic figures a node keeps about each peer it talks to, for answering `MetricsRequest`.
//
// The role's run loop feeds the tracker from its events: every request-response event of every
// codec it speaks (on_event<Codec>), each response it sends (sent_response), each request it
// sends itself (sent_request), and every ping result (on_ping). The figures per peer:
//   - messages_sent / messages_received: request-response messages (requests and responses
//     alike) sent to and received from the peer;
//   - bytes_sent / bytes_received: the size of those messages as the codec writes them (the
//     body of each length-prefixed frame);
//   - latency_samples: ping round-trip times in milliseconds, the latest `max_latency_samples`;
//   - timeout_errors: exchanges with the peer that timed out (request-response or ping);
//   - message_errors: exchanges that failed otherwise (dial failure, closed connection, a
//     stream or codec error, an unsupported protocol, no answer given, a failed ping).
//
// A metrics response carries the figures of the peer that asked (the asker's request is counted
// before the answer is built, so the response includes it), under `peer_id` = the asker's
// PeerId and `namespace` = the namespace the node was started with (the listener's
// `--namespace`, the shard node's cluster name).
//
// Bounded: at most `max_peers` peers are tracked; a new peer beyond that replaces the one that
// has been quiet longest. No clock and no I/O; no internal locking (one owner: the swarm's
// strand).
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "p2p/core/peer_id.hpp"
#include "p2p/protocols/ping/behaviour.hpp"
#include "p2p/protocols/request_response/behaviour.hpp"
#include "varnel/metrics.hpp"

namespace varnel::node {

class NodeMetrics {
  public:
    static constexpr std::size_t default_max_peers = 1024;
    static constexpr std::size_t default_max_latency_samples = 100;

    explicit NodeMetrics(std::string namespace_name, std::size_t max_peers = default_max_peers,
                         std::size_t max_latency_samples = default_max_latency_samples);

    // Counts the messages received and the failed exchanges that `event` reports. Requests we
    // answer are counted when the answer is sent (sent_response); the events of requests sent
    // without sent_request still count their responses.
    template <typename Codec>
    void on_event(const typename p2p::request_response::Behaviour<Codec>::Event& event,
                  const Codec& codec = {}) {
        using B = p2p::request_response::Behaviour<Codec>;
        if (const auto* r = std::get_if<typename B::Request>(&event)) {
            received(r->peer, size_of(codec.encode_request(r->request)));
        } else if (const auto* r = std::get_if<typename B::Response>(&event)) {
            received(r->peer, response_size(codec, r->response));
        } else if (const auto* f = std::get_if<typename B::OutboundFailure>(&event)) {
            failed(f->peer, f->failure);
        } else if (const auto* f = std::get_if<typename B::InboundFailure>(&event)) {
            failed(f->peer, f->failure);
        }
    }

    // Counts a request we send to `peer`, or a response we give it.
    template <typename Codec>
    void sent_request(const p2p::PeerId& peer, const typename Codec::Request& request,
                      const Codec& codec = {}) {
        sent(peer, size_of(codec.encode_request(request)));
    }
    template <typename Codec>
    void sent_response(const p2p::PeerId& peer, const typename Codec::Response& response,
                       const Codec& codec = {}) {
        sent(peer, response_size(codec, response));
    }

    // A ping's round-trip time becomes a latency sample; a failed ping an error.
    void on_ping(const p2p::ping::Event& event);

    // The primitive counters the helpers above use.
    void sent(const p2p::PeerId& peer, std::size_t bytes);
    void received(const p2p::PeerId& peer, std::size_t bytes);
    void failed(const p2p::PeerId& peer, const p2p::request_response::Failure& failure);
    void latency(const p2p::PeerId& peer, std::chrono::nanoseconds round_trip);

    // The figures of `peer`; nothing when it is not tracked.
    std::optional<PeerMetrics> peer(const p2p::PeerId& peer) const;

    // The answer to a MetricsRequest from `asker`: its figures ("Metrics for peer {asker}"), or
    // success false with "No metrics recorded for peer {asker}" when none are kept.
    MetricsResponse response_for(const p2p::PeerId& asker) const;

    const std::string& namespace_name() const { return namespace_; }
    std::size_t tracked_peers() const { return peers_.size(); }

  private:
    struct Entry {
        std::uint64_t messages_sent = 0;
        std::uint64_t messages_received = 0;
        std::deque<double> latency_samples;  // milliseconds, oldest first
        std::uint64_t bytes_sent = 0;
        std::uint64_t bytes_received = 0;
        std::uint64_t message_errors = 0;
        std::uint64_t timeout_errors = 0;
        std::uint64_t last_touched = 0;  // value of touches_ at the latest change
    };

    static std::size_t size_of(const p2p::Result<p2p::Bytes>& encoded) {
        return encoded ? encoded->size() : 0;
    }
    // A codec that can tell a response's size (response_size) is asked, instead of writing a
    // copy of a large response only to measure it.
    template <typename Codec>
    static std::size_t response_size(const Codec& codec, const typename Codec::Response& r) {
        if constexpr (requires {
                          { codec.response_size(r) } -> std::convertible_to<std::size_t>;
                      }) {
            return codec.response_size(r);
        } else {
            return size_of(codec.encode_response(r));
        }
    }
    Entry& entry(const p2p::PeerId& peer);

    std::string namespace_;
    std::size_t max_peers_;
    std::size_t max_latency_samples_;
    std::uint64_t touches_ = 0;
    std::unordered_map<p2p::PeerId, Entry> peers_;
};

}  // namespace varnel::node
