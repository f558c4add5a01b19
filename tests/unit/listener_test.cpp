// The listener role's definitions: its options, its behaviour's event variants and the lines it
// prints for what peers send.
#include "varnel/listener.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "p2p/core/identity.hpp"
#include "varnel/node_driver.hpp"

namespace varnel::listener {
namespace {

struct Parsed {
    ParsedArgs result;
    std::string out, err;
};

Parsed parse(const std::vector<std::string>& arguments) {
    std::ostringstream out, err;
    auto result = parse_args(arguments, out, err);
    return {std::move(result), out.str(), err.str()};
}

TEST(ListenerArgs, DefaultsAndReplacements) {
    const struct {
        std::vector<std::string> arguments;
        std::string bootstrap;
        std::string namespace_;
    } cases[] = {
        {{}, std::string(node::default_bootstrap), "simple-chat"},
        {{"--bootstrap", "/ip4/10.0.0.1/udp/4001/quic-v1"},
         "/ip4/10.0.0.1/udp/4001/quic-v1",
         "simple-chat"},
        // The list is one text; the program splits it, the parser does not.
        {{"--bootstrap", "/ip4/10.0.0.1/udp/1/quic-v1, nonsense"},
         "/ip4/10.0.0.1/udp/1/quic-v1, nonsense",
         "simple-chat"},
        {{"--namespace", "room-7"}, std::string(node::default_bootstrap), "room-7"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse(c.arguments);
        const auto* args = std::get_if<Args>(&parsed.result);
        ASSERT_TRUE(args) << parsed.err;
        EXPECT_EQ(args->bootstrap, c.bootstrap);
        EXPECT_EQ(args->namespace_, c.namespace_);
    }
}

TEST(ListenerArgs, HelpAndUsageErrors) {
    const auto short_help = parse({"-h"});
    ASSERT_TRUE(std::holds_alternative<ExitWith>(short_help.result));
    EXPECT_EQ(std::get<ExitWith>(short_help.result).status, 0);
    EXPECT_TRUE(short_help.out.starts_with(
        "Simple Kademlia Listener - Joins DHT and waits for connections"));
    EXPECT_NE(short_help.out.find("--namespace NAMESPACE"), std::string::npos);
    EXPECT_EQ(short_help.out.find(node::bootstrap_long_help), std::string::npos);

    const auto long_help = parse({"--help"});
    EXPECT_NE(long_help.out.find(node::bootstrap_long_help), std::string::npos);

    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--port", "1"}, std::vector<std::string>{"--namespace"},
          std::vector<std::string>{"-n", "x"}}) {
        const auto parsed = parse(bad);
        ASSERT_TRUE(std::holds_alternative<ExitWith>(parsed.result)) << bad[0];
        EXPECT_EQ(std::get<ExitWith>(parsed.result).status, 2) << bad[0];
        EXPECT_TRUE(parsed.err.starts_with("error: ")) << parsed.err;
        EXPECT_TRUE(parsed.out.empty());
    }
}

TEST(ListenerBehaviour, JsonAndMetricsEventsAreTheirOwnVariants) {
    const auto peer = p2p::Keypair::generate_ed25519().peer_id();
    using JsonBehaviour = p2p::request_response::Behaviour<JsonCodec>;
    using MetricsBehaviour = p2p::request_response::Behaviour<MetricsCodec>;
    const BehaviourEvent json{std::in_place_index<json_event>,
                              JsonEvent{JsonBehaviour::ResponseSent{peer, {1}, {2}}}};
    const BehaviourEvent metrics{std::in_place_index<metrics_event>,
                                 MetricsEvent{MetricsBehaviour::ResponseSent{peer, {1}, {2}}}};
    EXPECT_EQ(json.index(), 3u);
    EXPECT_EQ(metrics.index(), 4u);
    const std::string text =
        "ResponseSent { peer: " + peer.to_base58() + ", connection: 1, id: 2 }";
    EXPECT_EQ(to_string(json), "BehaviourEvent: " + text);
    EXPECT_EQ(to_string(metrics), "BehaviourEvent: " + text);
}

TEST(ListenerLines, APeersMessageIsPrintedQuotedAndAnswered) {
    const auto peer = p2p::Keypair::generate_ed25519().peer_id();
    const auto local = p2p::Keypair::generate_ed25519().peer_id();
    using JsonBehaviour = p2p::request_response::Behaviour<JsonCodec>;
    const JsonMessage message{"dialer\x1b[2J", "hi\nthere", 1, std::nullopt};
    const SwarmEvent event{BehaviourEvent{
        std::in_place_index<json_event>,
        JsonEvent{JsonBehaviour::Request{peer, {1}, {0}, message, {peer, {1}, {0}}}}}};
    EXPECT_EQ(event_lines(event),
              std::vector<std::string>{"[LISTENER] Message from peer " + peer.to_base58() +
                                       ": \"hi\\nthere\" (from \"dialer\\u{1b}[2J\")"});

    const JsonMessage answer = answer_to(message, local);
    EXPECT_EQ(answer.from, local.to_base58());
    EXPECT_EQ(answer.message, "Received your message: hi\nthere");
    EXPECT_TRUE(answer.send_time_ms);
}

TEST(ListenerFindability, NamespaceKey) {
    EXPECT_EQ(namespace_key("simple-chat"), "/varnel/namespace/simple-chat");
    EXPECT_NE(namespace_key("a"), namespace_key("b"));
}

}  // namespace
}  // namespace varnel::listener
