// The node roles' request-response codecs: their wire form, refusals, and a JSON and a metrics
// exchange between two swarms that offer both protocols on one connection.
#include "varnel/codecs.hpp"

#include <gtest/gtest.h>

#include "../p2p/swarm_harness.hpp"
#include "p2p/protocols/request_response/behaviour.hpp"
#include "p2p/swarm/compose.hpp"

namespace varnel {

// Outside the anonymous namespace: the request-response templates' coroutine frames hold
// types made from it, and g++ warns when those have no linkage.
struct CodecRole {
    p2p::request_response::Behaviour<JsonCodec> json;
    p2p::request_response::Behaviour<MetricsCodec> metrics;
    // The order here fixes each behaviour's index in the composed event: field_events<0> reads
    // JSON events and field_events<1> metrics events.
    auto fields() { return std::tie(json, metrics); }
};

namespace {

using Node = p2p::Composed<CodecRole>;
using JsonEvent = p2p::request_response::Behaviour<JsonCodec>::Event;
using MetricsEvent = p2p::request_response::Behaviour<MetricsCodec>::Event;

// Each behaviour gets a protocol name of its own, which keeps their streams apart on the shared
// connection.
Node make_node() {
    return Node(CodecRole{
        p2p::request_response::Behaviour<JsonCodec>({.protocols = {std::string(json_protocol)}}),
        p2p::request_response::Behaviour<MetricsCodec>(
            {.protocols = {std::string(metrics_protocol)}})});
}

std::string text(const p2p::Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}
p2p::Bytes bytes(std::string_view text) {
    return p2p::Bytes(text.begin(), text.end());
}

TEST(Codecs, WireFormIsTheRecordsJson) {
    const JsonMessage message{"node-a", "hello", 1700000000, std::nullopt};
    // An empty optional is written as null and not left out.
    EXPECT_EQ(text(*JsonCodec().encode_request(message)),
              R"({"from":"node-a","message":"hello","timestamp":1700000000,"send_time_ms":null})");
    EXPECT_EQ(text(*MetricsCodec().encode_request(MetricsRequest{})), "{}");
    EXPECT_TRUE(MetricsCodec().decode_request(bytes("{}")).has_value());

    const struct {
        const char* input;
    } refused[] = {{""}, {"{"}, {R"({"from":"a"})"}, {R"({"from":1,"message":"m","timestamp":1})"}};
    // Empty text, cut-off JSON, missing fields and a field of the wrong type all end in the same
    // protocol_violation, so the caller is not told which it was.
    for (const auto& c : refused) {
        auto r = JsonCodec().decode_response(bytes(c.input));
        ASSERT_FALSE(r.has_value()) << c.input;
        EXPECT_EQ(r.error(), p2p::Errc::protocol_violation) << c.input;
    }
}

// The events of one field of the role, in order.
template <std::size_t I>
auto field_events(const p2p::test::Node<Node>& node) {
    std::vector<std::variant_alternative_t<I, Node::Event>> out;
    // The index is compared before std::get, which throws for an alternative the event does not
    // hold.
    for (const auto& e : node.behaviour_events()) {
        if (e.index() == I) out.push_back(std::get<I>(e));
    }
    return out;
}

// Copies out the events that hold a T and skips the others, keeping their order. When none match
// the result is empty, so front() needs a check first.
template <typename T, typename Events>
std::vector<T> only(const Events& events) {
    std::vector<T> out;
    for (const auto& e : events) {
        if (const T* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
}

// Node b sends a JSON and a metrics request before the swarms are driven; a answers from inside
// the drive_until condition, which holds once b has both responses.
TEST(Codecs, JsonAndMetricsExchangesBetweenTwoSwarms) {
    using JsonBehaviour = p2p::request_response::Behaviour<JsonCodec>;
    using MetricsBehaviour = p2p::request_response::Behaviour<MetricsCodec>;
    p2p::test::SwarmPair<Node> pair{make_node(), make_node()};
    ASSERT_TRUE(pair.connect());

    const auto question = JsonMessage::create("node-b", "how are you?");
    pair.b().swarm->behaviour().json.send_request(pair.a().peer_id(), question);
    pair.b().swarm->behaviour().metrics.send_request(pair.a().peer_id(), MetricsRequest{});

    // The fractions 1.5 and 2.25 are exact in binary, so the whole record can be compared for
    // equality after its trip through text.
    const MetricsResponse report{
        true, "ok",
        PeerMetrics{pair.b().peer_id().to_base58(), "llama", 3, 4, {1.5, 2.25}, 100, 200, 1, 0}};
    // Reading the events does not remove them, so without these flags a later call of the
    // condition would find the same request and answer it again.
    bool answered_json = false, answered_metrics = false;
    ASSERT_TRUE(pair.drive_until([&] {
        auto& a = pair.a().swarm->behaviour();
        if (!answered_json) {
            auto requests = only<JsonBehaviour::Request>(field_events<0>(pair.a()));
            if (!requests.empty()) {
                EXPECT_EQ(requests.front().request, question);
                // The flag takes send_response's result, so an answer that was not accepted is
                // tried again at the next call.
                answered_json = a.json.send_response(requests.front().channel,
                                                     JsonMessage::create("node-a", "fine"));
            }
        }
        if (!answered_metrics) {
            auto requests = only<MetricsBehaviour::Request>(field_events<1>(pair.a()));
            if (!requests.empty())
                answered_metrics = a.metrics.send_response(requests.front().channel, report);
        }
        return !only<JsonBehaviour::Response>(field_events<0>(pair.b())).empty() &&
               !only<MetricsBehaviour::Response>(field_events<1>(pair.b())).empty();
    }));
    const auto reply = only<JsonBehaviour::Response>(field_events<0>(pair.b())).front().response;
    EXPECT_EQ(reply.from, "node-a");
    EXPECT_EQ(reply.message, "fine");
    // create fills in the send time, unlike the message in the wire form test, which was built
    // without one and so was written as null.
    EXPECT_TRUE(reply.send_time_ms.has_value());
    EXPECT_EQ(only<MetricsBehaviour::Response>(field_events<1>(pair.b())).front().response, report);
}

}  // namespace
}  // namespace varnel
