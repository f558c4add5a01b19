// Ping: the wire exchange over scripted streams, and two swarms pinging each other.
#include <gtest/gtest.h>

#include "p2p/protocols/ping/behaviour.hpp"
#include "script_stream.hpp"
#include "swarm_harness.hpp"

namespace p2p {
namespace {

TEST(PingWire, EchoAnswersEachPingAndEndsWithTheRemote) {
    const Bytes one(32, 0xab);
    Bytes two = one;
    two.insert(two.end(), 32, 0xcd);
    const struct {
        const char* name;
        Bytes input;
        std::size_t chunk;
        std::optional<Errc> error;
        Bytes written;
    } cases[] = {
        {"one ping", one, SIZE_MAX, std::nullopt, one},
        {"two pings in pieces", two, 5, std::nullopt, two},
        {"nothing", {}, SIZE_MAX, std::nullopt, {}},
        {"ends inside a ping", Bytes(40, 1), SIZE_MAX, Errc::protocol_violation, Bytes(32, 1)},
    };
    for (const auto& c : cases) {
        test::ScriptStream stream(c.input, c.chunk);
        auto r = test::run(ping::echo_pings(stream, std::chrono::seconds(1)));
        EXPECT_EQ(r.has_value(), !c.error) << c.name;
        if (c.error) {
            EXPECT_EQ(r.error(), *c.error) << c.name;
        }
        EXPECT_EQ(stream.written, c.written) << c.name;
        EXPECT_EQ(stream.closed, !c.error) << c.name;
    }
}

TEST(PingWire, WrongShortOrMissingEchoFails) {
    const struct {
        Bytes answer;
        Errc error;
    } cases[] = {
        {Bytes(32, 0), Errc::protocol_violation},  // not the bytes we sent
        {Bytes(10, 0), Errc::protocol_violation},  // ends inside the echo
        {Bytes{}, Errc::stream_closed},            // the remote ended the stream
    };
    for (const auto& c : cases) {
        test::ScriptStream stream(c.answer);
        auto r = test::run(ping::send_ping(stream));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error) << c.answer.size();
        EXPECT_EQ(stream.written.size(), ping::payload_size);
    }
}

TEST(Ping, SwarmsPingEachOtherRepeatedly) {
    const ping::Config config{.timeout = std::chrono::seconds(2),
                              .interval = std::chrono::milliseconds(30)};
    test::SwarmPair<ping::Behaviour> pair{ping::Behaviour(config), ping::Behaviour(config)};
    ASSERT_TRUE(pair.connect());
    auto pings = [](auto& node) { return node.behaviour_events().size(); };
    ASSERT_TRUE(pair.drive_until([&] { return pings(pair.a()) >= 3 && pings(pair.b()) >= 3; }));
    for (const auto& e : pair.b().behaviour_events()) {
        ASSERT_TRUE(e.result.has_value()) << to_string(e);
        EXPECT_EQ(e.peer, pair.a().peer_id());
        EXPECT_LT(*e.result, std::chrono::seconds(1));
    }
    EXPECT_EQ(to_string(pair.b().behaviour_events().front())
                  .find("Event { peer: " + pair.a().peer_id().to_base58() + ", connection: "),
              0u);
    EXPECT_EQ(pair.a().count<ConnectionClosed>(), 0u);
}

}  // namespace
}  // namespace p2p
