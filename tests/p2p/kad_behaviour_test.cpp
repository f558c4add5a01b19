#include "p2p/protocols/kad/behaviour.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "p2p/core/frame_io.hpp"
#include "pipe_stream.hpp"

namespace p2p::kad {
namespace {

using namespace std::chrono_literals;
using Out = ToSwarm<Event, Handler::FromBehaviour>;
using Notify = NotifyHandler<Handler::FromBehaviour>;

static_assert(NetworkBehaviour<Behaviour>);

Multiaddr addr(int port) {
    return *Multiaddr::parse("/ip4/10.0.0.1/udp/" + std::to_string(port) + "/quic-v1");
}

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Drives a Behaviour without a swarm: notifications in, instructions and events out.
class KadBehaviourTest : public ::testing::Test {
protected:
    ConnectionId connect(const PeerId& peer, Role role = Role::Listener, int port = 1) {
        const ConnectionId id{next_++};
        behaviour.on_swarm_event(ConnectionEstablished{
            peer, id, Endpoint{role, addr(9), addr(port).with_peer_id(peer)}, 1, {}});
        return id;
    }

    std::vector<Out> drain(std::chrono::steady_clock::duration later = {}) {
        std::vector<Out> out;
        PollContext cx{io.get_executor(), Waker(), std::chrono::steady_clock::now() + later};
        while (auto o = behaviour.poll(cx)) out.push_back(std::move(*o));
        return out;
    }

    static std::vector<Event> events(const std::vector<Out>& out) {
        std::vector<Event> e;
        for (const auto& o : out) {
            if (auto* g = std::get_if<GenerateEvent<Event>>(&o)) e.push_back(g->event);
        }
        return e;
    }

    template <typename T>
    static std::vector<T> notified(std::vector<Out>& out) {
        std::vector<T> r;
        for (auto& o : out) {
            if (auto* n = std::get_if<Notify>(&o)) {
                if (auto* t = std::get_if<T>(&n->event)) r.push_back(std::move(*t));
            }
        }
        return r;
    }

    // Sends `request` as if `peer` asked it on `c`; returns the behaviour's answer.
    std::optional<Message> ask(const PeerId& peer, ConnectionId c, Message request) {
        behaviour.on_connection_handler_event(peer, c, RequestReceived{InboundId{1}, request});
        auto out = drain();
        auto r = notified<Respond>(out);
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? std::nullopt : r[0].response;
    }

    asio::io_context io;
    PeerId local = PeerId::random();
    Behaviour behaviour{local, MemoryStore(local), Config{.periodic_bootstrap_interval = {}}};
    std::uint64_t next_ = 1;
};

TEST_F(KadBehaviourTest, ServerModeFollowsTheListenAddresses) {
    EXPECT_EQ(behaviour.mode(), Mode::Client);
    const PeerId peer = PeerId::random();
    const ConnectionId c = connect(peer);
    ConnectionInfo info{peer, c, Endpoint{}, io.get_executor(), Waker(), io.get_executor()};
    EXPECT_TRUE(behaviour.handle_established_inbound_connection(info)->inbound_protocols().empty());

    behaviour.on_swarm_event(NewListenAddr{ListenerId{1}, addr(4001)});
    auto out = drain();
    auto e = events(out);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(to_string(e[0]), "ModeChanged { new_mode: Server }");
    // Open connections are told, new ones start in server mode and offer the protocol.
    auto modes = notified<SetMode>(out);
    ASSERT_EQ(modes.size(), 1u);
    EXPECT_EQ(modes[0].mode, Mode::Server);
    EXPECT_EQ(behaviour.handle_established_inbound_connection(info)->inbound_protocols(),
              std::vector<std::string>{"/ipfs/kad/1.0.0"});

    behaviour.on_swarm_event(ExpiredListenAddr{ListenerId{1}, addr(4001)});
    e = events(drain());
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(to_string(e[0]), "ModeChanged { new_mode: Client }");
}

TEST_F(KadBehaviourTest, AddAddressReportsRoutingUpdatedWhenTheTableChanges) {
    const PeerId peer = PeerId::random();
    EXPECT_EQ(behaviour.add_address(peer, addr(1)), RoutingTable::Outcome::Inserted);
    EXPECT_EQ(behaviour.add_address(peer, addr(1).with_peer_id(peer)),
              RoutingTable::Outcome::Unchanged);  // the same address with /p2p
    EXPECT_EQ(behaviour.add_address(peer, addr(2)), RoutingTable::Outcome::AddressAdded);
    EXPECT_EQ(behaviour.add_address(local, addr(3)), RoutingTable::Outcome::Unchanged);
    auto e = events(drain());
    ASSERT_EQ(e.size(), 2u);
    const auto* first = std::get_if<RoutingUpdated>(&e[0]);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->is_new_peer);
    const auto* second = std::get_if<RoutingUpdated>(&e[1]);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(second->is_new_peer);
    EXPECT_EQ(second->addresses, (std::vector<Multiaddr>{addr(1), addr(2)}));
    EXPECT_EQ(to_string(e[0]).rfind("RoutingUpdated { peer: " + peer.to_base58() +
                                        ", is_new_peer: true, addresses: [/ip4/10.0.0.1/udp/1/"
                                        "quic-v1], bucket: ",
                                    0),
              0u);
}

TEST_F(KadBehaviourTest, ProtocolConfirmedPeersEnterTheTableOnlyWithAnAddress) {
    const PeerId listener_side = PeerId::random();
    behaviour.on_connection_handler_event(listener_side, connect(listener_side),
                                          ProtocolConfirmed{});
    const PeerId dialled = PeerId::random();
    behaviour.on_connection_handler_event(dialled, connect(dialled, Role::Dialer, 7),
                                          ProtocolConfirmed{});
    auto e = events(drain());
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(to_string(e[0]), "UnroutablePeer { peer: " + listener_side.to_base58() + " }");
    const auto* updated = std::get_if<RoutingUpdated>(&e[1]);
    ASSERT_NE(updated, nullptr);
    EXPECT_EQ(updated->peer, dialled);
    EXPECT_EQ(updated->addresses, std::vector<Multiaddr>{addr(7)});  // without /p2p
}

TEST_F(KadBehaviourTest, AnswersFindNodeGetAndPutValue) {
    std::vector<PeerId> known;
    for (int i = 0; i < 30; ++i) {
        known.push_back(PeerId::random());
        behaviour.add_address(known.back(), addr(100 + i));
    }
    const PeerId asker = known[0];
    const ConnectionId c = connect(asker);
    drain();

    Message find;
    find.type = MessageType::FindNode;
    find.key = PeerId::random().bytes();
    auto found = ask(asker, c, find);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->type, MessageType::FindNode);
    EXPECT_EQ(found->closer_peers.size(), 20u);
    for (const auto& p : found->closer_peers) {
        EXPECT_NE(p.id, asker);  // the asker knows itself
        EXPECT_EQ(p.addresses.size(), 1u);  // js drops peers without addresses
    }

    Message put;
    put.type = MessageType::PutValue;
    put.key = b("/varnel/k");
    put.record = Record(b("/varnel/k"), b("value"));
    auto echoed = ask(asker, c, put);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->type, MessageType::PutValue);
    EXPECT_EQ(echoed->key, put.key);
    ASSERT_TRUE(echoed->record);
    EXPECT_EQ(echoed->record->value, b("value"));

    Message get;
    get.type = MessageType::GetValue;
    get.key = b("/varnel/k");
    auto got = ask(asker, c, get);
    ASSERT_TRUE(got && got->record);
    EXPECT_EQ(got->record->key, get.key);  // js checks the key
    EXPECT_EQ(got->record->value, b("value"));
    EXPECT_EQ(got->time_received.size(), 24u);  // js refuses a record without timeReceived
    EXPECT_EQ(got->time_received.back(), 'Z');
    EXPECT_EQ(got->closer_peers.size(), 20u);

    // A record whose key differs from the request's is refused: no echo.
    Message bad = put;
    bad.record->key = b("/varnel/other");
    EXPECT_FALSE(ask(asker, c, bad));
    get.key = b("/varnel/other");
    auto missing = ask(asker, c, get);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->record);

    auto e = events(drain());
    EXPECT_TRUE(e.empty());  // the reports came with each answer
}

TEST_F(KadBehaviourTest, KeepsProvidersOnlyForTheSenderAndServesThem) {
    const PeerId provider = PeerId::random();
    const ConnectionId c = connect(provider);
    Message add;
    add.type = MessageType::AddProvider;
    add.key = b("/cid/x");
    add.provider_peers.push_back(PeerInfo{provider, {addr(5)}, ConnectionType::Connected});
    add.provider_peers.push_back(PeerInfo{PeerId::random(), {addr(6)}, ConnectionType::Connected});
    EXPECT_FALSE(ask(provider, c, add));  // ADD_PROVIDER has no answer

    const PeerId asker = PeerId::random();
    const ConnectionId ac = connect(asker);
    Message get;
    get.type = MessageType::GetProviders;
    get.key = b("/cid/x");
    behaviour.on_connection_handler_event(asker, ac, RequestReceived{InboundId{2}, get});
    auto out = drain();
    auto answers = notified<Respond>(out);
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(answers[0].response);
    // Only the sender itself was taken as a provider, with the address it gave.
    ASSERT_EQ(answers[0].response->provider_peers.size(), 1u);
    EXPECT_EQ(answers[0].response->provider_peers[0].id, provider);
    EXPECT_EQ(answers[0].response->provider_peers[0].addresses, std::vector<Multiaddr>{addr(5)});
    auto e = events(out);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_NE(to_string(e[0]).find("type: GET_PROVIDERS, key: \"/cid/x\", num_closer_peers: 0, "
                                   "num_provider_peers: 1"),
              std::string::npos)
        << to_string(e[0]);

    // FIND_NODE keys are PeerIds and read as such.
    Message find;
    find.type = MessageType::FindNode;
    find.key = provider.bytes();
    behaviour.on_connection_handler_event(asker, ac, RequestReceived{InboundId{3}, find});
    e = events(drain());
    ASSERT_EQ(e.size(), 1u);
    EXPECT_NE(to_string(e[0]).find("key: " + provider.to_base58() + ","), std::string::npos);
}

TEST_F(KadBehaviourTest, QueriesAskPeersDialUnknownOnesAndEndWithOneReport) {
    const PeerId first = PeerId::random();
    behaviour.add_address(first, addr(1));
    const ConnectionId c = connect(first, Role::Dialer, 1);
    drain();

    const QueryId id = behaviour.get_closest_peers(b("target"));
    auto out = drain();
    auto sends = notified<SendRequest>(out);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].request.type, MessageType::FindNode);
    EXPECT_EQ(sends[0].request.key, b("target"));

    // The answer names a peer we do not know: the behaviour dials it with the given address.
    const PeerId second = PeerId::random();
    Message answer;
    answer.type = MessageType::FindNode;
    answer.closer_peers.push_back(PeerInfo{second, {addr(2)}, ConnectionType::NotConnected});
    behaviour.on_connection_handler_event(first, c, ResponseReceived{sends[0].id, answer});
    out = drain();
    const Dial* dial = nullptr;
    for (const auto& o : out) {
        if (auto* d = std::get_if<Dial>(&o)) dial = d;
    }
    ASSERT_NE(dial, nullptr);
    EXPECT_EQ(dial->opts.peer, second);
    EXPECT_EQ(dial->opts.addresses, std::vector<Multiaddr>{addr(2)});

    // The dial fails: the lookup ends with the one peer that answered.
    behaviour.on_swarm_event(OutgoingConnectionError{ConnectionId{99}, second, DialError{}});
    auto e = events(drain());
    ASSERT_EQ(e.size(), 1u);
    const auto* done = std::get_if<OutboundQueryProgressed>(&e[0]);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->id, id);
    EXPECT_EQ(done->result.kind, QueryKind::GetClosestPeers);
    EXPECT_EQ(done->result.peers, std::vector<PeerId>{first});
    EXPECT_FALSE(done->result.error);
    EXPECT_EQ(done->stats.requests, 2u);
    EXPECT_EQ(done->stats.successes, 1u);
    EXPECT_EQ(done->stats.failures, 1u);
    EXPECT_TRUE(done->last);
}

TEST_F(KadBehaviourTest, QueriesEndAtTheirTimeout) {
    // Requests outlive the query here, so only the query's own deadline can end it.
    behaviour = Behaviour(local, MemoryStore(local),
                          Config{.query_timeout = 60s, .request_timeout = 100s,
                                 .periodic_bootstrap_interval = {}});
    const PeerId silent = PeerId::random();
    behaviour.add_address(silent, addr(1));
    connect(silent, Role::Dialer, 1);
    drain();
    behaviour.get_record(b("/varnel/none"));
    drain();
    EXPECT_TRUE(events(drain(59s)).empty());
    auto e = events(drain(61s));
    ASSERT_EQ(e.size(), 1u);
    const auto* done = std::get_if<OutboundQueryProgressed>(&e[0]);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->result.error, QueryError::Timeout);
    EXPECT_NE(to_string(e[0]).find("result: GetRecord { key: \"/varnel/none\""), std::string::npos);
}

// The handler over an in-memory stream: a request read from the remote goes to the behaviour,
// the behaviour's answer goes back on the same stream.
TEST(KadHandler, AnswersInboundRequestsOnTheirStream) {
    asio::io_context io;
    const PeerId peer = PeerId::random();
    Handler handler(ConnectionInfo{peer, ConnectionId{1}, Endpoint{}, io.get_executor(), Waker(),
                                   io.get_executor()},
                    HandlerConfig{}, Mode::Server);
    auto [remote, ours] = test::make_pipe(io.get_executor());
    handler.on_inbound_stream(
        "/ipfs/kad/1.0.0",
        std::make_unique<NegotiatedStream>(std::move(ours), "/ipfs/kad/1.0.0",
                                           std::make_shared<StreamCounter>()));
    Message ping;
    ping.type = MessageType::Ping;
    asio::co_spawn(io, write_message(*remote, ping), asio::use_future);
    io.run();
    io.restart();

    std::vector<Handler::ToBehaviour> got;
    while (auto a = handler.poll()) {
        got.push_back(std::move(std::get<NotifyBehaviour<Handler::ToBehaviour>>(*a).event));
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<ProtocolConfirmed>(got[0]));
    const auto& request = std::get<RequestReceived>(got[1]);
    EXPECT_EQ(request.request.type, MessageType::Ping);

    handler.on_behaviour_event(Respond{request.id, ping});
    auto read_and_end = [&]() -> asio::awaitable<Result<Message>> {
        auto r = co_await read_message(*remote, 5s);
        co_await remote->close();  // the handler then ends the stream too
        co_return r;
    };
    auto reply = asio::co_spawn(io, read_and_end(), asio::use_future);
    io.run();
    auto r = reply.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, MessageType::Ping);
}

}  // namespace
}  // namespace p2p::kad
