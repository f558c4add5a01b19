// Ping: the wire exchange over scripted streams, and two swarms pinging each other.
#include <gtest/gtest.h>

#include "p2p/protocols/ping/behaviour.hpp"
#include "p2p/swarm/compose.hpp"
#include "p2p/swarm/dummy.hpp"
#include "script_stream.hpp"
#include "swarm_harness.hpp"

namespace p2p {
// Outside the anonymous namespace: TaskSet's coroutine frames hold types made from it.
namespace ping_test {

// Opens `count` ping streams on every connection and never writes: each stream ends reset
// (counted in `resets`, during or after negotiation) or stays open.
struct Opener {
    // Asks for one stream per poll until `to_open` runs out. Each request comes back either as a
    // stream, which a task then reads, or as an error; both paths add to the same reset counter.
    struct Handler : DummyHandler {
        using OutboundInfo = int;
        Handler(int count, std::shared_ptr<int> resets, const ConnectionInfo& c)
            : to_open(count), resets(std::move(resets)), tasks(c.executor, c.waker) {}
        int to_open;
        std::shared_ptr<int> resets;
        TaskSet tasks;
        void on_outbound_stream(int, std::string, NegotiatedStreamPtr stream) {
            // The callback keeps `this`, so the handler must stay where it is once a stream has
            // arrived. The bool adds 0 or 1.
            tasks.spawn(read_once(std::move(stream)), [this](bool reset) { *resets += reset; });
        }
        // A stream reset before its negotiation finished here.
        void on_outbound_stream_error(int, std::error_code e) {
            *resets += e == Errc::stream_reset;
        }
        std::optional<HandlerAction<int, std::monostate>> poll() {
            if (to_open == 0) return std::nullopt;
            // The old value of `to_open` goes along as the stream's info, so a count of 8 gives 8
            // down to 1.
            return OpenStream<int>{{std::string(ping::protocol_name)}, to_open--};
        }
        // Takes the stream by value so that the coroutine frame owns it and holds it open while
        // the read waits. Nothing was written, so there is no echo to read, and the read ends only
        // when the stream does. Only a reset gives true.
        static asio::awaitable<bool> read_once(NegotiatedStreamPtr stream) {
            std::uint8_t byte;
            auto r = co_await stream->read_some(MutableByteSpan(&byte, 1));
            co_return !r && r.error() == Errc::stream_reset;
        }
    };
    using Event = std::monostate;
    int count = 0;
    // Copies of an Opener share this counter, as do the handlers made from it, so a test can keep
    // the pointer and watch it from outside the swarm.
    std::shared_ptr<int> resets = std::make_shared<int>(0);

    std::expected<Handler, ConnectionDenied> handle_established_inbound_connection(
        const ConnectionInfo& c) {
        return Handler(count, resets, c);
    }
    std::expected<Handler, ConnectionDenied> handle_established_outbound_connection(
        const ConnectionInfo& c) {
        return Handler(count, resets, c);
    }
    std::expected<std::vector<Multiaddr>, ConnectionDenied> handle_pending_outbound_connection(
        const PendingOutbound&) {
        return std::vector<Multiaddr>{};
    }
    void on_swarm_event(const FromSwarm&) {}
    void on_connection_handler_event(const PeerId&, ConnectionId, std::monostate) {}
    std::optional<ToSwarm<Event, std::monostate>> poll(PollContext&) { return std::nullopt; }
};

struct PingAndOpener {
    ping::Behaviour ping;
    Opener opener;
    // Returns references, so Composed works on the members themselves.
    auto fields() { return std::tie(ping, opener); }
};

}  // namespace ping_test
namespace {

TEST(PingWire, EchoAnswersEachPingAndEndsWithTheRemote) {
    const Bytes one(32, 0xab);
    Bytes two = one;
    // The second ping has other bytes than the first, so echoing the first one twice would be
    // noticed.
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
    // Pieces of 5 bytes don't line up with the 32-byte pings, so the echo has to collect across
    // reads. In the last case 40 bytes are one whole ping, which is still echoed, and 8 bytes of a
    // second, which is an error. The stream is closed only after a clean end.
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
    // An end before the first echoed byte counts as a closed stream, an end after 10 bytes as a
    // protocol violation.
    for (const auto& c : cases) {
        test::ScriptStream stream(c.answer);
        auto r = test::run(ping::send_ping(stream));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error) << c.answer.size();
        // The failure lies in the answer, so the whole ping has been written in every case.
        EXPECT_EQ(stream.written.size(), ping::payload_size);
    }
}

TEST(Ping, SwarmsPingEachOtherRepeatedly) {
    // The short interval lets several rounds finish quickly, well within the timeout.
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
    // A result of 0 from find() means that the text begins with this prefix.
    EXPECT_EQ(to_string(pair.b().behaviour_events().front())
                  .find("Event { peer: " + pair.a().peer_id().to_base58() + ", connection: "),
              0u);
    EXPECT_EQ(pair.a().count<ConnectionClosed>(), 0u);
}

TEST(Ping, InboundStreamsAreBoundedPerConnection) {
    using Node = Composed<ping_test::PingAndOpener>;
    const ping::Config config;  // at most 4 inbound pinging streams per connection
    ping_test::Opener opener{.count = 8};
    // Taken before the opener is copied into the node; the copy counts into the same integer.
    auto resets = opener.resets;
    // Node a has a default Opener with a count of 0, so only b opens the extra streams, and a has
    // to limit them.
    test::SwarmPair<Node> pair{Node(ping_test::PingAndOpener{ping::Behaviour(config), {}}),
                               Node(ping_test::PingAndOpener{ping::Behaviour(config), opener})};
    ASSERT_TRUE(pair.connect());
    // b's own pinging stream competes for the same slots: 4 or 5 of b's 8 streams are reset.
    ASSERT_TRUE(pair.drive_until([&] { return *resets >= 4; }));
    // Here the wait is expected to run out: for 100 ms no sixth reset may appear. If b's own ping
    // stream holds one of the 4 slots, 3 of the 8 are accepted and 5 reset; otherwise 4 and 4.
    EXPECT_FALSE(pair.drive_until([&] { return *resets > 5; }, std::chrono::milliseconds(100)));
    // The accepted ones (more than the two js-libp2p needs) stay open.
    EXPECT_GE(8 - *resets, 3);
}

}  // namespace
}  // namespace p2p
