// Identify: the message encoding and its limits, and two swarms identifying each other,
// pushing updates and refusing a key that is not the connection's peer's.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "p2p/core/peer_record.hpp"
#include "p2p/core/varint.hpp"
#include "p2p/protocols/identify/behaviour.hpp"
#include "p2p/protocols/ping/behaviour.hpp"
#include "p2p/swarm/compose.hpp"
#include "script_stream.hpp"
#include "swarm_harness.hpp"

namespace p2p {
namespace {

// Makes a new key on each call, so two results differ in public_key and agree in the rest; a test
// that compares keys must keep one result and reuse it. No signed record is set.
identify::Info sample_info() {
    return identify::Info{Keypair::generate_ed25519().public_key(),
                          "varnel-test/1.0.0",
                          "agent/2",
                          {memory_address(1), Multiaddr::parse("/ip4/10.1.2.3/tcp/4001").value()},
                          {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"},
                          memory_address(2)};
}

// Decoding has two stages: decode() gives a Message whose fields may be absent, as in a push, and
// complete() turns it into an Info, which cannot do without the public key.
TEST(IdentifyWire, RoundTripAndLimits) {
    const auto info = sample_info();
    auto decoded = identify::decode(identify::encode(info));
    ASSERT_TRUE(decoded.has_value());
    auto complete = identify::complete(std::move(*decoded));
    ASSERT_TRUE(complete.has_value());
    EXPECT_EQ(complete->public_key, info.public_key);
    EXPECT_EQ(complete->protocol_version, info.protocol_version);
    EXPECT_EQ(complete->agent_version, info.agent_version);
    EXPECT_EQ(complete->listen_addrs, info.listen_addrs);
    EXPECT_EQ(complete->protocols, info.protocols);
    EXPECT_EQ(complete->observed_addr, info.observed_addr);

    // Too many addresses: what we send stays under js-libp2p's limit.
    auto crowded = info;
    // These come on top of the sample's two addresses, 2002 in all.
    for (std::uint64_t i = 0; i < 2000; ++i) crowded.listen_addrs.push_back(memory_address(i));
    const Bytes big = identify::encode(crowded);
    EXPECT_LE(big.size(), identify::max_sent_size);
    // The lower bound keeps encode() from meeting the limit by dropping the whole list: it has to
    // cut the surplus and leave a message that still decodes.
    EXPECT_GT(identify::decode(big)->listen_addrs.size(), 100u);

    // Garbage, a bad key, a push without a key.
    EXPECT_EQ(identify::decode(Bytes{0xff, 0xff, 0xff}).error(), Errc::protocol_violation);
    // The two errors tell the layers apart: bytes that do not parse as a message are a protocol
    // violation, while a message whose key cannot be read is an invalid key.
    EXPECT_EQ(identify::decode(Bytes{0x0a, 0x02, 0x08, 0x09}).error(), Errc::invalid_key);
    EXPECT_EQ(identify::complete(identify::Message{}).error(), Errc::invalid_key);

    // A push replaces only what it carries.
    identify::Message push;
    // One field is set and the address list stays empty. merge() takes an empty list as
    // "unchanged", not as "no addresses any more".
    push.agent_version = "agent/3";
    const auto merged = identify::merge(info, push);
    EXPECT_EQ(merged.agent_version, "agent/3");
    EXPECT_EQ(merged.listen_addrs, info.listen_addrs);
}

// Announces one byte more than the limit but brings just 100 bytes. The refusal has to come from
// the length prefix alone: a receiver that went for the payload first would meet the end of the
// input and report something else.
TEST(IdentifyWire, OversizedFrameIsRefusedBeforeReading) {
    Bytes input = encode_varint(identify::max_received_size + 1);
    input.resize(input.size() + 100, 0);
    test::ScriptStream stream(input);
    auto r = test::run(identify::receive(stream));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Errc::message_too_large);
    // The prefix has been consumed and not one byte behind it.
    EXPECT_EQ(stream.unread().size(), 100u);
}

TEST(IdentifyWire, ReceiveWaitsForTheSendersEnd) {
    // The receiver reads on to the sender's end after the message (so the sender's close is not
    // met by a reset); the message stands whatever comes there.
    const Bytes payload = identify::encode(sample_info());
    // The length is read one byte at a time and the payload in one read. A payload of 200 bytes,
    // for example, has a two-byte length, so it takes 2 + 1 = 3 reads.
    const std::size_t message_reads = encode_varint(payload.size()).size() + 1;
    const struct {
        const char* why;
        Bytes after;
    } cases[] = {{"the end", {}}, {"stray bytes", Bytes{1, 2, 3}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Bytes input = encode_frame(payload);
        input.insert(input.end(), c.after.begin(), c.after.end());
        test::ScriptStream stream(input);
        auto r = test::run(identify::receive(stream));
        ASSERT_TRUE(r.has_value()) << r.error().message();
        // This second sample has another key but the same agent version, so the comparison holds.
        EXPECT_EQ(r->agent_version, sample_info().agent_version);
        // Exactly one read follows the message in both cases, so a sender that goes on writing
        // cannot keep the receiver busy.
        EXPECT_EQ(stream.reads,
                  message_reads + 1);  // the length byte by byte, the payload, the end
    }
}

// The order in fields() fixes the index of each behaviour's events in the composed variant: 0 for
// identify, 1 for ping. identify_events() and run_until_seen() depend on it.
struct Role {
    identify::Behaviour identify;
    ping::Behaviour ping;
    auto fields() { return std::tie(identify, ping); }
};
using Node = Composed<Role>;

// The config gets a public key only, so there is nothing to sign a peer record with. The default
// interval of 300 seconds keeps repeated identification out of tests that count events exactly.
Node make_node(const PublicKey& key, bool push = false, ping::Config ping_config = {},
               std::chrono::milliseconds interval = std::chrono::seconds(300)) {
    identify::Config config(key);
    config.protocol_version = "varnel-test/1.0.0";
    config.push_listen_addr_updates = push;
    config.interval = interval;
    return Node(Role{identify::Behaviour(config), ping::Behaviour(ping_config)});
}

// Picks the identify events of type T in the order they came. They are copies in a temporary
// vector, so callers keep an element by value; a reference to front() would dangle.
template <typename T>
std::vector<T> identify_events(const test::Node<Node>& node) {
    std::vector<T> out;
    for (const auto& e : node.behaviour_events()) {
        if (e.index() != 0) continue;
        if (const T* t = std::get_if<T>(&std::get<0>(e))) out.push_back(*t);
    }
    return out;
}

TEST(Identify, BothSidesLearnProtocolsAndListenAddresses) {
    test::SwarmPair<Node> pair([](const Keypair& key, int) { return make_node(key.public_key()); });
    ASSERT_TRUE(pair.b().swarm->listen_on(memory_address(0)));
    // The address must be known before the connection starts, or b's first identify message could
    // go out without it.
    ASSERT_TRUE(pair.drive_until([&] { return pair.b().count<NewListenAddr>() == 1; }));
    ASSERT_TRUE(pair.connect());
    // Each side sends and receives once, in no fixed order between them. Waiting for fewer than
    // the four events could end the drive before the checks below have their data.
    ASSERT_TRUE(pair.drive_until([&] {
        return identify_events<identify::Received>(pair.a()).size() == 1 &&
               identify_events<identify::Received>(pair.b()).size() == 1 &&
               identify_events<identify::Sent>(pair.a()).size() == 1 &&
               identify_events<identify::Sent>(pair.b()).size() == 1;
    }));
    const std::vector<std::string> protocols{"/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0",
                                             "/ipfs/ping/1.0.0"};
    // Runs the same checks in both directions, with `other` as the source of the expected values.
    for (auto [self, other] : {std::pair{&pair.a(), &pair.b()}, std::pair{&pair.b(), &pair.a()}}) {
        const auto received = identify_events<identify::Received>(*self).front();
        EXPECT_EQ(received.peer, other->peer_id());
        EXPECT_EQ(received.info.public_key, other->keypair.public_key());
        EXPECT_EQ(received.info.protocol_version, "varnel-test/1.0.0");
        EXPECT_EQ(received.info.agent_version, identify::default_agent_version);
        EXPECT_EQ(received.info.protocols, protocols);
        EXPECT_EQ(received.info.listen_addrs, other->swarm->listen_addresses());
        EXPECT_TRUE(received.info.observed_addr.has_value());
        // The report also fills the cache that later dials to this peer draw on.
        EXPECT_EQ(self->swarm->behaviour().identify.cached_addresses(other->peer_id()),
                  other->swarm->listen_addresses());
    }
    // The observed address became an external-address candidate.
    EXPECT_GE(pair.a().count<NewExternalAddrCandidate>(), 1u);
    const auto text =
        identify::to_string(identify::Event(identify_events<identify::Received>(pair.b()).front()));
    EXPECT_NE(text.find("protocol_version: \"varnel-test/1.0.0\""), std::string::npos) << text;
}

// Feeds the behaviour handler events directly, with no swarm. With room for two peers, the second
// report about `first` must count as use: eviction by first insertion would drop `first` instead
// of `second`.
TEST(Identify, PeerCacheKeepsTheMostRecentlyIdentified) {
    identify::Config config(Keypair::generate_ed25519().public_key());
    config.cache_size = 2;
    identify::Behaviour behaviour(config);
    const PeerId first = PeerId::random(), second = PeerId::random(), third = PeerId::random();
    // The number serves as both connection id and address, so an address found in the cache shows
    // which report it came from.
    auto identified = [&](const PeerId& peer, std::uint64_t port) {
        auto info = sample_info();
        info.listen_addrs = {memory_address(port)};
        behaviour.on_connection_handler_event(peer, ConnectionId{port},
                                              identify::Identified{std::move(info)});
    };
    identified(first, 1);
    identified(second, 2);
    identified(first, 3);  // first is the most recent again
    identified(third, 4);  // second drops out
    // The later report replaced address 1 rather than adding to it.
    EXPECT_EQ(behaviour.cached_addresses(first), std::vector<Multiaddr>{memory_address(3)});
    EXPECT_FALSE(behaviour.cached_addresses(second).has_value());
    EXPECT_EQ(behaviour.cached_addresses(third), std::vector<Multiaddr>{memory_address(4)});
    // A dial to a cached peer gets its addresses.
    EXPECT_EQ(
        behaviour.handle_pending_outbound_connection(PendingOutbound{ConnectionId{9}, third, {}}),
        std::vector<Multiaddr>{memory_address(4)});
}

// An interval of 30 ms makes three rounds quick; the first report comes from connecting, the
// others from the timer.
TEST(Identify, ReidentifiesEveryInterval) {
    test::SwarmPair<Node> pair([](const Keypair& key, int) {
        return make_node(key.public_key(), false, {}, std::chrono::milliseconds(30));
    });
    ASSERT_TRUE(pair.connect());
    ASSERT_TRUE(pair.drive_until(
        [&] { return identify_events<identify::Received>(pair.b()).size() >= 3; }));
    // One less than b has received, since a may not have reported its latest send yet when the
    // drive stops.
    EXPECT_GE(identify_events<identify::Sent>(pair.a()).size(), 2u);
}

TEST(Identify, NewListenAddressIsPushed) {
    test::SwarmPair<Node> pair(
        [](const Keypair& key, int) { return make_node(key.public_key(), true); });
    ASSERT_TRUE(pair.connect());
    // The first exchange must be over before a listens again. Otherwise the new address could
    // travel in the ordinary identify message and no push would be needed to explain it.
    ASSERT_TRUE(pair.drive_until(
        [&] { return identify_events<identify::Received>(pair.b()).size() == 1; }));
    ASSERT_TRUE(pair.a().swarm->listen_on(memory_address(0)));
    // Waits for both ends of the push: b's second report and a's own confirmation.
    ASSERT_TRUE(pair.drive_until([&] {
        return identify_events<identify::Received>(pair.b()).size() == 2 &&
               identify_events<identify::Pushed>(pair.a()).size() == 1;
    }));
    // The new address stands beside the one a already had after connecting.
    EXPECT_EQ(identify_events<identify::Received>(pair.b()).back().info.listen_addrs.size(), 2u);
}

TEST(Identify, KeyOfAnotherPeerIsRefused) {
    // b claims a key that is not the one its connection authenticated.
    test::SwarmPair<Node> pair([](const Keypair& key, int index) {
        // Index 0 is a and index 1 is b. The swarm still authenticates b's connection with its
        // real key; just the key claimed in the identify message differs.
        return make_node(index == 0 ? key.public_key() : Keypair::generate_ed25519().public_key());
    });
    ASSERT_TRUE(pair.connect());
    ASSERT_TRUE(
        pair.drive_until([&] { return identify_events<identify::Error>(pair.a()).size() == 1; }));
    EXPECT_EQ(identify_events<identify::Error>(pair.a()).front().error, Errc::peer_id_mismatch);
    EXPECT_TRUE(identify_events<identify::Received>(pair.a()).empty());
}

// Both sides sign their records: each receives the other's, checked, its addresses certified.
// A node that signs with a key other than its identity's has its record dropped and is known by
// its unsigned addresses only.
TEST(Identify, SignedPeerRecordsAreSentCheckedAndPreferred) {
    for (const bool forged : {false, true}) {
        SCOPED_TRACE(forged ? "b signs with another key" : "both sign with their own keys");
        test::SwarmPair<Node> pair([forged](const Keypair& key, int index) {
            // Here the config gets the whole key pair, not the public key that make_node() passes,
            // and can therefore sign a record.
            identify::Config config(key);
            // Replaces the signing key alone. The identify message still carries b's true public
            // key, so b is identified and just its record fails the check.
            if (forged && index == 1) config.record_key = Keypair::generate_ed25519();
            return Node(Role{identify::Behaviour(config), ping::Behaviour()});
        });
        ASSERT_TRUE(pair.b().swarm->listen_on(memory_address(0)));
        ASSERT_TRUE(pair.drive_until([&] { return pair.b().count<NewListenAddr>() == 1; }));
        ASSERT_TRUE(pair.connect());
        ASSERT_TRUE(pair.drive_until(
            [&] { return identify_events<identify::Received>(pair.a()).size() == 1; }));
        const auto info = identify_events<identify::Received>(pair.a()).front().info;
        // The addresses are equal in both rounds because the unsigned list carries them too; the
        // next two checks show which source was believed.
        EXPECT_EQ(info.listen_addrs, pair.b().swarm->listen_addresses());
        EXPECT_EQ(info.certified_addrs, !forged);
        EXPECT_EQ(info.signed_peer_record.has_value(), !forged);
        if (!forged) {
            // Opens the record again from its bytes, which shows that what was kept is the sealed
            // form and can be verified by someone else.
            auto record = PeerRecord::open(*info.signed_peer_record);
            ASSERT_TRUE(record);
            EXPECT_EQ(record->peer, pair.b().peer_id());
            EXPECT_GT(record->seq, 0u);
        }
    }
}

// What the handler believes of a peer's addresses, from one pushed message: its own signed
// record's over the unsigned ones; a record that does not check out is dropped.
TEST(IdentifyHandler, SignedRecordAddressesWinOnlyWhenTheRecordChecksOut) {
    const Keypair peer_key = Keypair::generate_ed25519();
    const Keypair other = Keypair::generate_ed25519();
    // The two lists share no address, so the result shows which one the handler took.
    const std::vector<Multiaddr> unsigned_addrs{memory_address(1)};
    const std::vector<Multiaddr> signed_addrs{memory_address(2), memory_address(3)};
    Bytes tampered = PeerRecord::seal(peer_key, 5, signed_addrs);
    // One flipped bit leaves the length as it was, so the record fails on its signature and not on
    // its size.
    tampered.back() ^= 0x01;
    const struct {
        const char* why;
        std::optional<Bytes> record;
        bool certified;
    } cases[] = {
        {"its own record", PeerRecord::seal(peer_key, 5, signed_addrs), true},
        {"no record", std::nullopt, false},
        {"another peer's record", PeerRecord::seal(other, 5, signed_addrs), false},
        {"a record with a changed signature", tampered, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        asio::io_context io;
        // The local side has an identity of its own, unrelated to the peer's key, against which
        // the record must be checked.
        auto local = std::make_shared<identify::LocalInfo>(
            identify::LocalInfo{identify::Config(Keypair::generate_ed25519()), {}, {}});
        identify::Handler handler(local,
                                  ConnectionInfo{peer_key.peer_id(), ConnectionId{1}, Endpoint{},
                                                 io.get_executor(), Waker(), io.get_executor()});
        // The values follow Info's field order: no protocols, no observed address, and the record
        // under test last.
        identify::Info sent{peer_key.public_key(), "p", "a", unsigned_addrs, {}, {}, c.record};
        // Hands over the message as a push, so the handler just reads. The script holds one whole
        // frame followed by the end of the stream.
        handler.on_inbound_stream(
            std::string(identify::push_protocol_name),
            std::make_unique<NegotiatedStream>(
                std::make_unique<test::ScriptStream>(encode_frame(identify::encode(sent))),
                std::string(identify::push_protocol_name), std::make_shared<StreamCounter>()));
        // Returns when the read has finished; the result then waits in the handler for poll().
        io.run();
        std::optional<identify::Info> received;
        // Empties the handler's queue and passes over actions that are not reports to the
        // behaviour.
        while (auto action = handler.poll()) {
            auto* notify = std::get_if<NotifyBehaviour<identify::HandlerEvent>>(&*action);
            if (!notify) continue;
            if (auto* got = std::get_if<identify::Identified>(&notify->event)) received = got->info;
        }
        // A bad record does not cost the peer its identification: a report comes in each of the
        // four cases.
        ASSERT_TRUE(received);
        EXPECT_EQ(received->certified_addrs, c.certified);
        EXPECT_EQ(received->listen_addrs, c.certified ? signed_addrs : unsigned_addrs);
        EXPECT_EQ(received->signed_peer_record.has_value(), c.certified);
    }
}

// What one swarm saw, counted on its own strand.
struct Seen {
    int identified = 0;
    int pings = 0;
};

// Runs `self` until it has been identified and has pinged `pings` times. The listening side
// hands its address to `dialer` on the dialer's strand.
asio::awaitable<void> run_until_seen(Swarm<Node>& self, Swarm<Node>* dialer, Seen& seen, int pings,
                                     std::promise<void>& done) {
    // The side that is given a dialer is the one that listens; the other waits to be told to dial.
    if (dialer) self.listen_on(memory_address(0));
    for (;;) {
        auto event = co_await self.next_event();
        if (auto* listening = std::get_if<NewListenAddr>(&event); listening && dialer) {
            // The dialer belongs to another strand, so it must not be called from here. The lambda
            // owns its copy of the address, as the event is gone by the time it runs.
            asio::post(dialer->executor(),
                       [dialer, address = listening->address.with_peer_id(self.local_peer_id())] {
                           (void)dialer->dial(address);
                       });
        }
        // Index 0 is the behaviours' own event; inside it, index 0 is identify and index 1 ping,
        // as laid down by Role.
        if (event.index() == 0) {
            const auto& e = std::get<0>(event);
            if (e.index() == 0 && std::holds_alternative<identify::Received>(std::get<0>(e)))
                ++seen.identified;
            // A failed ping does not count.
            if (e.index() == 1 && std::get<1>(e).result) ++seen.pings;
        }
        // Returning right after set_value() matters: a second call on the same promise would
        // throw.
        if (seen.identified >= 1 && seen.pings >= pings) {
            done.set_value();
            co_return;
        }
    }
}

TEST(Identify, IdentifyAndPingOnAThreadPool) {
    asio::io_context io;
    const ping::Config fast{.timeout = std::chrono::seconds(2),
                            .interval = std::chrono::milliseconds(10)};
    const auto ka = Keypair::generate_ed25519();
    const auto kb = Keypair::generate_ed25519();
    Swarm<Node> a(io.get_executor(), make_memory_transport(ka.peer_id(), io.get_executor()),
                  make_node(ka.public_key(), false, fast), ka.peer_id());
    Swarm<Node> b(io.get_executor(), make_memory_transport(kb.peer_id(), io.get_executor()),
                  make_node(kb.public_key(), false, fast), kb.peer_id());
    Seen seen_a, seen_b;
    std::promise<void> done_a, done_b;
    // Each loop starts on its own swarm's executor, so four threads may run the context while one
    // swarm is still used by one thread at a time.
    asio::co_spawn(a.executor(), run_until_seen(a, &b, seen_a, 5, done_a), asio::detached);
    asio::co_spawn(b.executor(), run_until_seen(b, nullptr, seen_b, 5, done_b), asio::detached);
    std::vector<std::thread> pool;
    for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });
    // Applies to each wait separately, so the two together may take up to 20 seconds.
    const auto limit = std::chrono::seconds(10);
    const bool finished = done_a.get_future().wait_for(limit) == std::future_status::ready &&
                          done_b.get_future().wait_for(limit) == std::future_status::ready;
    io.stop();
    // The join comes before the assertion, because ASSERT_TRUE returns from the test on failure
    // and destroying a joinable thread ends the program.
    for (auto& t : pool) t.join();
    ASSERT_TRUE(finished);
    // Reading the counters needs no lock, as the threads that wrote them have been joined.
    EXPECT_GE(seen_a.pings, 5);
    EXPECT_GE(seen_b.pings, 5);
}

}  // namespace
}  // namespace p2p
