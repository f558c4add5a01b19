// The per-peer traffic tracker behind metrics answers: what each event counts, bounds on
// samples and peers, and the response a peer gets when it asks.
#include "varnel/node_metrics.hpp"

#include <gtest/gtest.h>

#include <string>

#include "p2p/core/identity.hpp"
#include "varnel/codecs.hpp"
#include "varnel/json.hpp"

namespace varnel::node {
namespace {

using namespace std::chrono_literals;
using p2p::request_response::Failure;
using JsonEvent = p2p::request_response::Behaviour<JsonCodec>::Event;
using JsonBehaviour = p2p::request_response::Behaviour<JsonCodec>;

// Every call makes a fresh key pair, so two peers in one test have different ids and can't share a
// row in the tracker.
p2p::PeerId new_peer() {
    return p2p::Keypair::generate_ed25519().peer_id();
}

// Expected byte counts come from serialising the message rather than from literals, so they follow
// the JSON encoding when its fields change.
std::size_t wire_size(const JsonMessage& message) {
    return json::to_text(message).value().size();
}

JsonMessage hello() {
    return JsonMessage{"a", "hello", 1, 1000};
}

TEST(NodeMetrics, RequestResponseTrafficCountsMessagesAndBytesBothWays) {
    NodeMetrics metrics("simple-chat");
    const auto peer = new_peer();
    const JsonMessage request = hello();
    const JsonMessage answer{"b", "a longer answer text", 2, std::nullopt};

    // An inbound request and our answer to it.
    metrics.on_event<JsonCodec>(
        JsonEvent{JsonBehaviour::Request{peer, {1}, {0}, request, {peer, {1}, {0}}}});
    // This call has to carry the whole message because the later ResponseSent event holds ids
    // only, with nothing left to measure.
    metrics.sent_response<JsonCodec>(peer, answer);
    // An outbound request and its response.
    metrics.sent_request<JsonCodec>(peer, request);
    metrics.on_event<JsonCodec>(JsonEvent{JsonBehaviour::Response{peer, {1}, {0}, answer}});
    // A ResponseSent confirms what sent_response counted already.
    metrics.on_event<JsonCodec>(JsonEvent{JsonBehaviour::ResponseSent{peer, {1}, {0}}});

    const auto figures = metrics.peer(peer);
    ASSERT_TRUE(figures);
    EXPECT_EQ(figures->peer_id, peer.to_base58());
    EXPECT_EQ(figures->namespace_, "simple-chat");
    // Each direction carried one request and one answer, giving 2 and 2. Counting the ResponseSent
    // event as well would make messages_sent 3.
    EXPECT_EQ(figures->messages_received, 2u);
    EXPECT_EQ(figures->messages_sent, 2u);
    EXPECT_EQ(figures->bytes_received, wire_size(request) + wire_size(answer));
    EXPECT_EQ(figures->bytes_sent, wire_size(answer) + wire_size(request));
    EXPECT_EQ(figures->message_errors, 0u);
    EXPECT_EQ(figures->timeout_errors, 0u);
}

// Each row feeds one failure to a new tracker and expects exactly one of the two counters to reach
// 1.
TEST(NodeMetrics, FailuresSplitIntoTimeoutsAndOtherErrors) {
    struct Case {
        Failure::Kind kind;
        bool outbound;
        std::uint64_t timeouts;
        std::uint64_t errors;
    };
    // Timeout is listed for both directions because the kind picks the counter, not the side that
    // failed. The other kinds appear once each.
    const Case cases[] = {
        {Failure::Kind::Timeout, true, 1, 0},
        {Failure::Kind::Timeout, false, 1, 0},
        {Failure::Kind::DialFailure, true, 0, 1},
        {Failure::Kind::ConnectionClosed, false, 0, 1},
        {Failure::Kind::UnsupportedProtocols, true, 0, 1},
        {Failure::Kind::ResponseOmission, false, 0, 1},
        {Failure::Kind::Io, true, 0, 1},
    };
    for (const auto& c : cases) {
        // A new tracker per row keeps the expected counts at 0 or 1; a shared one would add up the
        // earlier rows.
        NodeMetrics metrics("ns");
        const auto peer = new_peer();
        const Failure failure{c.kind, {}};
        if (c.outbound) {
            metrics.on_event<JsonCodec>(
                JsonEvent{JsonBehaviour::OutboundFailure{peer, {3}, failure}});
        } else {
            metrics.on_event<JsonCodec>(
                JsonEvent{JsonBehaviour::InboundFailure{peer, std::nullopt, {3}, failure}});
        }
        const auto figures = metrics.peer(peer);
        ASSERT_TRUE(figures) << p2p::request_response::to_string(failure);
        EXPECT_EQ(figures->timeout_errors, c.timeouts) << p2p::request_response::to_string(failure);
        EXPECT_EQ(figures->message_errors, c.errors) << p2p::request_response::to_string(failure);
        // A failure creates a record for the peer but isn't a message, so both message counters
        // stay at zero.
        EXPECT_EQ(figures->messages_received + figures->messages_sent, 0u);
    }
}

// With room for three samples, pings of 1 to 5 ms leave 3, 4, 5, and the direct 1.5 ms sample then
// pushes out the 3.
TEST(NodeMetrics, PingsGiveMillisecondSamplesKeepingTheLatest) {
    NodeMetrics metrics("ns", NodeMetrics::default_max_peers, 3);
    const auto peer = new_peer();
    for (int ms = 1; ms <= 5; ++ms) {
        metrics.on_ping(p2p::ping::Event{
            peer, {1}, p2p::Result<p2p::ping::Rtt>(std::chrono::milliseconds(ms))});
    }
    // Failed pings move an error counter and add no sample. If either did add one, the 4.0
    // expected below would already have been pushed out.
    metrics.on_ping(p2p::ping::Event{peer, {1}, p2p::fail(p2p::Errc::timeout)});
    metrics.on_ping(p2p::ping::Event{peer, {1}, p2p::fail(p2p::Errc::connection_closed)});
    // 1500 microseconds must come back as 1.5, so the conversion to milliseconds has to keep the
    // fraction.
    metrics.latency(peer, 1500us);

    const auto figures = metrics.peer(peer);
    ASSERT_TRUE(figures);
    EXPECT_EQ(figures->latency_samples, (std::vector<double>{4.0, 5.0, 1.5}));
    EXPECT_EQ(figures->timeout_errors, 1u);
    EXPECT_EQ(figures->message_errors, 1u);
}

// The limit is two peers. After the events for first, second, first, the longest silent is second,
// so third takes its place. Dropping the oldest entry instead would have removed first.
TEST(NodeMetrics, AFullTableForgetsTheQuietestPeer) {
    NodeMetrics metrics("ns", 2);
    const auto first = new_peer(), second = new_peer(), third = new_peer();
    metrics.received(first, 10);
    metrics.received(second, 10);
    metrics.received(first, 10);  // first is now the more recent of the two
    metrics.received(third, 10);
    EXPECT_EQ(metrics.tracked_peers(), 2u);
    EXPECT_TRUE(metrics.peer(first));
    EXPECT_FALSE(metrics.peer(second));
    EXPECT_TRUE(metrics.peer(third));
    // A count of 2 shows that first kept its original record; one dropped and created again would
    // have restarted its count.
    EXPECT_EQ(metrics.peer(first)->messages_received, 2u);
}

TEST(NodeMetrics, ResponseCarriesTheAskersFiguresOrSaysThereAreNone) {
    NodeMetrics metrics("llama-cluster");
    const auto asker = new_peer(), other = new_peer();
    // Another peer has traffic before the asker does, so the refusal below shows that figures are
    // looked up by asker and not taken from whatever is recorded.
    metrics.received(other, 99);

    const MetricsResponse none = metrics.response_for(asker);
    EXPECT_FALSE(none.success);
    EXPECT_EQ(none.message, "No metrics recorded for peer " + asker.to_base58());
    EXPECT_FALSE(none.metrics);

    // The metrics request itself arrives first and is counted.
    using MetricsEvent = p2p::request_response::Behaviour<MetricsCodec>::Event;
    using MetricsBehaviour = p2p::request_response::Behaviour<MetricsCodec>;
    // Recording the request before building the response means that even a peer's very first
    // question gets figures, with that question as the one message.
    metrics.on_event<MetricsCodec>(MetricsEvent{
        MetricsBehaviour::Request{asker, {1}, {0}, MetricsRequest{}, {asker, {1}, {0}}}});
    const MetricsResponse answer = metrics.response_for(asker);
    EXPECT_TRUE(answer.success);
    EXPECT_EQ(answer.message, "Metrics for peer " + asker.to_base58());
    ASSERT_TRUE(answer.metrics);
    EXPECT_EQ(answer.metrics->peer_id, asker.to_base58());
    EXPECT_EQ(answer.metrics->namespace_, "llama-cluster");
    EXPECT_EQ(answer.metrics->messages_received, 1u);
    EXPECT_EQ(answer.metrics->bytes_received, 2u);  // "{}"
}

}  // namespace
}  // namespace varnel::node
