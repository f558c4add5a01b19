/*
 * Exercises the Kademlia behaviour by hand, with the test playing both the swarm and the remote
 * peers. Swarm events and handler events go in, and polling brings out dials, messages for
 * connections, and reports. Time is an offset given to poll(), so timeouts of a minute need no
 * waiting. Most tests follow one order: connect peers, add their addresses, drain what the set-up
 * caused, then do the step under test and look at the next drain. The eviction tests reuse the
 * fixture with small buckets, and the last test runs a connection handler over an in-memory pipe.
 */
#include "p2p/protocols/kad/behaviour.hpp"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <map>
#include <set>

#include "p2p/core/frame_io.hpp"
#include "p2p/core/timeout.hpp"
#include "pipe_stream.hpp"

namespace p2p::kad {
namespace {

using namespace std::chrono_literals;
using Out = ToSwarm<Event, Handler::FromBehaviour>;
using Notify = NotifyHandler<Handler::FromBehaviour>;

// Fails the build here, beside the tests, if Behaviour stops meeting what a swarm asks of it.
static_assert(NetworkBehaviour<Behaviour>);

// Addresses that differ by port alone, so a port number is enough to recognise one in a result.
Multiaddr addr(int port) {
    return *Multiaddr::parse("/ip4/10.0.0.1/udp/" + std::to_string(port) + "/quic-v1");
}

// The characters of the text as bytes, without a terminating zero.
Bytes b(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Drives a Behaviour without a swarm: notifications in, instructions and events out.
class KadBehaviourTest : public ::testing::Test {
  protected:
    // Reports a new connection under an id of its own. The role decides what the remote address is
    // worth: one we dialled can enter the routing table, one that came in cannot. The events this
    // causes stay queued until the next drain().
    ConnectionId connect(const PeerId& peer, Role role = Role::Listener, int port = 1) {
        const ConnectionId id{next_++};
        behaviour.on_swarm_event(ConnectionEstablished{
            peer, id, Endpoint{role, addr(9), addr(port).with_peer_id(peer)}, 1, {}});
        return id;
    }

    // Polls until the behaviour has nothing more to say. `later` counts from the real present on
    // each call and does not add up: drain(59s) followed by drain(61s) moves the clock by two
    // seconds.
    std::vector<Out> drain(std::chrono::steady_clock::duration later = {}) {
        std::vector<Out> out;
        PollContext cx{io.get_executor(), Waker(), std::chrono::steady_clock::now() + later};
        while (auto o = behaviour.poll(cx)) out.push_back(std::move(*o));
        return out;
    }

    // Keeps the reports for the application and leaves out dials and messages to connections.
    static std::vector<Event> events(const std::vector<Out>& out) {
        std::vector<Event> e;
        for (const auto& o : out) {
            if (auto* g = std::get_if<GenerateEvent<Event>>(&o)) e.push_back(g->event);
        }
        return e;
    }

    // Moves the matching messages out of the list, hence the non-const parameter. The entries
    // themselves remain, so events() can still be used on the same list afterwards.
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
        // This drain also throws away the reports the request caused; a test that wants to see
        // them sends the request itself.
        auto out = drain();
        auto r = notified<Respond>(out);
        // One Respond is expected even where the protocol has no answer: the behaviour then sends
        // an empty one, which comes back as nullopt.
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? std::nullopt : r[0].response;
    }

    // Supplies executors; the fixture itself does not run it.
    asio::io_context io;
    PeerId local = PeerId::random();
    // Must stand after `local`, which it is built from. Without a bootstrap interval no periodic
    // lookups mix with the requests a test counts.
    Behaviour behaviour{local, MemoryStore(local), Config{.periodic_bootstrap_interval = {}}};
    std::uint64_t next_ = 1;
};

TEST_F(KadBehaviourTest, ServerModeFollowsTheListenAddresses) {
    EXPECT_EQ(behaviour.mode(), Mode::Client);
    const PeerId peer = PeerId::random();
    const ConnectionId c = connect(peer);
    ConnectionInfo info{peer, c, Endpoint{}, io.get_executor(), Waker(), io.get_executor()};
    // A client offers nothing to peers that connect, so they cannot send it requests.
    EXPECT_TRUE(behaviour.handle_established_inbound_connection(info)->inbound_protocols().empty());

    behaviour.on_swarm_event(NewListenAddr{ListenerId{1}, addr(4001)});
    // Kept in a variable because both the report and the message to the connection are read from
    // it.
    auto out = drain();
    auto e = events(out);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(to_string(e[0]), "ModeChanged { new_mode: Server }");
    // Open connections are told, new ones start in server mode and offer the protocol.
    auto modes = notified<SetMode>(out);
    // One message, for the one open connection.
    ASSERT_EQ(modes.size(), 1u);
    EXPECT_EQ(modes[0].mode, Mode::Server);
    EXPECT_EQ(behaviour.handle_established_inbound_connection(info)->inbound_protocols(),
              std::vector<std::string>{"/ipfs/kad/1.0.0"});

    // With its last listen address gone the node falls back to client mode.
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
    // Our own id is not entered, whatever address comes with it.
    EXPECT_EQ(behaviour.add_address(local, addr(3)), RoutingTable::Outcome::Unchanged);
    auto e = events(drain());
    // Four calls, two of which changed the table.
    ASSERT_EQ(e.size(), 2u);
    const auto* first = std::get_if<RoutingUpdated>(&e[0]);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->is_new_peer);
    const auto* second = std::get_if<RoutingUpdated>(&e[1]);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(second->is_new_peer);
    EXPECT_EQ(second->addresses, (std::vector<Multiaddr>{addr(1), addr(2)}));
    // rfind() with position 0 tests for a beginning. The text stops before the bucket number,
    // which depends on the random ids.
    EXPECT_EQ(to_string(e[0]).rfind("RoutingUpdated { peer: " + peer.to_base58() +
                                        ", is_new_peer: true, addresses: [/ip4/10.0.0.1/udp/1/"
                                        "quic-v1], bucket: ",
                                    0),
              0u);
}

TEST_F(KadBehaviourTest, ProtocolConfirmedPeersEnterTheTableOnlyAsServersWithAnAddress) {
    // This peer connected to us, so what we know is the address it came from, not one it can be
    // dialled at. It answers requests but has no usable address.
    const PeerId listener_side = PeerId::random();
    behaviour.on_connection_handler_event(listener_side, connect(listener_side),
                                          ProtocolConfirmed{.answered = true});
    // A peer we dialled that only asks us things is a client: it stays out.
    const PeerId client = PeerId::random();
    behaviour.on_connection_handler_event(client, connect(client, Role::Dialer, 6),
                                          ProtocolConfirmed{.answered = false});
    const PeerId dialled = PeerId::random();
    // Dialled and answering: both conditions hold, and the address we dialled is the one that is
    // stored.
    behaviour.on_connection_handler_event(dialled, connect(dialled, Role::Dialer, 7),
                                          ProtocolConfirmed{.answered = true});
    // The reports come in the order of the three confirmations above.
    auto e = events(drain());
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(to_string(e[0]), "UnroutablePeer { peer: " + listener_side.to_base58() + " }");
    EXPECT_EQ(to_string(e[1]), "UnroutablePeer { peer: " + client.to_base58() + " }");
    const auto* updated = std::get_if<RoutingUpdated>(&e[2]);
    ASSERT_NE(updated, nullptr);
    EXPECT_EQ(updated->peer, dialled);
    EXPECT_EQ(updated->addresses, std::vector<Multiaddr>{addr(7)});  // without /p2p
    EXPECT_EQ(behaviour.routing_table().size(), 1u);
}

// Who enters the table from identify's report: Kademlia servers with addresses, nobody else;
// a server that turns client leaves.
TEST_F(KadBehaviourTest, OnlyIdentifiedKademliaServersWithAddressesEnterTheTable) {
    const std::vector<std::string> server{"/ipfs/id/1.0.0", "/ipfs/kad/1.0.0", "/ipfs/ping/1.0.0"};
    const std::vector<std::string> client{"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"};
    // The protocol name must match exactly. Another prefix or another version belongs to a
    // different network.
    const std::vector<std::string> other_dht{"/ipfs/lan/kad/1.0.0", "/ipfs/kad/2.0.0"};
    const struct {
        const char* name;
        std::vector<std::string> protocols;
        std::vector<Multiaddr> addresses;
        bool is_server;
        std::size_t addresses_kept;  // 0: not in the table
    } cases[] = {
        {"server with addresses", server, {addr(1), addr(2)}, true, 2},
        {"server with its address twice", server, {addr(1), addr(1)}, true, 1},
        {"server without addresses", server, {}, true, 0},
        {"client with addresses", client, {addr(1), addr(2)}, false, 0},
        {"client without addresses", client, {}, false, 0},
        {"another DHT's protocols", other_dht, {addr(1)}, false, 0},
        {"no protocols at all", {}, {addr(1)}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new peer per case keeps an entry of one case from showing up in the next.
        const PeerId peer = PeerId::random();
        connect(peer);
        // Clears what connecting produced, so that the reports below come from the identify data.
        drain();
        // The return value says whether the peer is a server, not whether it was entered: a server
        // without addresses gives true and stays out.
        EXPECT_EQ(behaviour.add_identified_peer(peer, c.protocols, c.addresses), c.is_server);
        const auto e = events(drain());
        const Entry* entry = behaviour.routing_table().find(peer);
        if (c.addresses_kept == 0) {
            EXPECT_EQ(entry, nullptr);
            EXPECT_TRUE(e.empty());  // no "routing table updated" for it
        } else {
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->addresses.size(), c.addresses_kept);
            ASSERT_FALSE(e.empty());
            EXPECT_TRUE(std::holds_alternative<RoutingUpdated>(e[0]));
        }
    }

    // The same peer is reported twice, first with the Kademlia protocol and then without. The
    // second report must remove the entry although an address is still given.
    const PeerId turns_client = PeerId::random();
    connect(turns_client);
    ASSERT_TRUE(behaviour.add_identified_peer(turns_client, server, std::vector{addr(5)}));
    ASSERT_NE(behaviour.routing_table().find(turns_client), nullptr);
    EXPECT_FALSE(behaviour.add_identified_peer(turns_client, client, std::vector{addr(5)}));
    EXPECT_EQ(behaviour.routing_table().find(turns_client), nullptr);
}

TEST_F(KadBehaviourTest, AnswersFindNodeGetAndPutValue) {
    std::vector<PeerId> known;
    // Thirty peers leave more candidates than the 20 that fit in an answer, even with the asker
    // left out.
    for (int i = 0; i < 30; ++i) {
        known.push_back(PeerId::random());
        connect(known.back());
        behaviour.add_address(known.back(), addr(100 + i));
    }
    const PeerId asker = known[0];
    // A second connection of a peer that is already connected.
    const ConnectionId c = connect(asker);
    drain();

    Message find;
    find.type = MessageType::FindNode;
    // A random target, so the answer does not depend on one of the known peers being asked for.
    find.key = PeerId::random().bytes();
    auto found = ask(asker, c, find);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->type, MessageType::FindNode);
    // Twenty of the 29 peers other than the asker.
    EXPECT_EQ(found->closer_peers.size(), 20u);
    for (const auto& p : found->closer_peers) {
        EXPECT_NE(p.id, asker);             // the asker knows itself
        EXPECT_EQ(p.addresses.size(), 1u);  // js drops peers without addresses
    }

    Message put;
    put.type = MessageType::PutValue;
    put.key = b("/varnel/k");
    put.record = Record(b("/varnel/k"), b("value"));
    // The echo is how the sender learns that the record was stored.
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
    // A UTC time of the form YYYY-MM-DDThh:mm:ss.mmmZ has 24 characters, the last of them Z.
    EXPECT_EQ(got->time_received.size(), 24u);  // js refuses a record without timeReceived
    EXPECT_EQ(got->time_received.back(), 'Z');
    // Closer peers are sent along even when the record was found.
    EXPECT_EQ(got->closer_peers.size(), 20u);

    // A record whose key differs from the request's is refused: no echo.
    Message bad = put;
    bad.record->key = b("/varnel/other");
    EXPECT_FALSE(ask(asker, c, bad));
    // The refused record must not have been stored under the other key. The request is still
    // answered, just without a record.
    get.key = b("/varnel/other");
    auto missing = ask(asker, c, get);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->record);

    auto e = events(drain());
    EXPECT_TRUE(e.empty());  // the reports came with each answer
}

// One peer PUTs more records than the store holds: its quota stops it, or, where its quota is
// the whole store, a second peer's record still finds room (one of the first peer's goes).
TEST(KadBehaviourStore, APeerThatFillsTheStoreLeavesRoomForAnother) {
    // One round of the test: the quota per peer, and how many of its records the first peer still
    // has at the end.
    struct Case {
        const char* name;
        std::size_t quota;
        std::size_t first_peer_keeps;
    };
    // With a quota of 4 the first peer stops at 4 of 8 places, so the other's record costs it
    // nothing. With a quota of 8 it fills the store, and the other's record pushes one out,
    // leaving 7.
    const Case cases[] = {
        {"quota below the store's size", 4, 4},
        {"quota of the whole store", 8, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PeerId self = PeerId::random();
        Behaviour behaviour{
            self,
            MemoryStore(self, StoreConfig{.max_records = 8, .max_records_per_publisher = c.quota}),
            Config{.periodic_bootstrap_interval = {}}};
        asio::io_context io;
        std::uint64_t next = 1;
        // Stores through the request path, as a remote peer would, and returns whether the record
        // was echoed. Each call brings a new connection and a value of 1000 bytes.
        auto put = [&](const PeerId& peer, const std::string& key) {
            const ConnectionId id{next++};
            behaviour.on_swarm_event(
                ConnectionEstablished{peer, id, Endpoint{Role::Listener, addr(9), addr(1)}, 1, {}});
            Message m;
            m.type = MessageType::PutValue;
            m.key = b(key);
            m.record = Record(b(key), Bytes(1000, 'v'));
            behaviour.on_connection_handler_event(peer, id, RequestReceived{InboundId{1}, m});
            PollContext cx{io.get_executor(), Waker(), std::chrono::steady_clock::now()};
            bool answered = false;
            while (auto o = behaviour.poll(cx)) {
                if (auto* n = std::get_if<Notify>(&*o)) {
                    // An empty response is a refusal; it still arrives as a Respond and must not
                    // count as stored.
                    if (auto* r = std::get_if<Respond>(&n->event))
                        answered = r->response.has_value();
                }
            }
            return answered;
        };
        const PeerId flooder = PeerId::random(), other = PeerId::random();
        std::size_t stored = 0;
        // Twenty distinct keys, so that no request merely replaces an earlier record.
        for (int i = 0; i < 20; ++i) stored += put(flooder, "/flood/" + std::to_string(i)) ? 1 : 0;
        EXPECT_EQ(stored, std::min<std::size_t>(c.quota, 8));
        EXPECT_TRUE(put(other, "/other/1"));
        // The quota is kept per sending peer, so both counts can be checked on their own.
        EXPECT_EQ(behaviour.store().records_of(other), 1u);
        EXPECT_EQ(behaviour.store().records_of(flooder), c.first_peer_keeps);
    }
}

// A node's own provider record names the addresses other hosts can dial: its loopback address
// would send them back to their own host.
TEST_F(KadBehaviourTest, OwnProviderRecordLeavesOutLoopbackBesideOtherAddresses) {
    // Loopback is announced first, so taking whichever address comes first would fail the test.
    const auto loopback = *Multiaddr::parse("/ip4/127.0.0.1/udp/4001/quic-v1");
    behaviour.on_swarm_event(NewListenAddr{ListenerId{1}, loopback});
    behaviour.on_swarm_event(NewListenAddr{ListenerId{1}, addr(4001)});
    ASSERT_TRUE(behaviour.start_providing(b("/cid/own")));
    // Discards the mode change and whatever providing the key set off; what follows looks at the
    // answer to a request.
    drain();

    const PeerId asker = PeerId::random();
    const ConnectionId c = connect(asker);
    Message get;
    get.type = MessageType::GetProviders;
    get.key = b("/cid/own");
    const auto answer = ask(asker, c, get);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->provider_peers.size(), 1u);
    EXPECT_EQ(answer->provider_peers[0].id, local);
    EXPECT_EQ(answer->provider_peers[0].addresses, std::vector<Multiaddr>{addr(4001)});
}

TEST_F(KadBehaviourTest, KeepsProvidersOnlyForTheSenderAndServesThem) {
    const PeerId provider = PeerId::random();
    const ConnectionId c = connect(provider);
    Message add;
    add.type = MessageType::AddProvider;
    add.key = b("/cid/x");
    // The first entry names the sender, the second a stranger. A peer may speak for itself only,
    // or it could direct others to any host.
    add.provider_peers.push_back(PeerInfo{provider, {addr(5)}, ConnectionType::Connected});
    add.provider_peers.push_back(PeerInfo{PeerId::random(), {addr(6)}, ConnectionType::Connected});
    EXPECT_FALSE(ask(provider, c, add));  // ADD_PROVIDER has no answer

    const PeerId asker = PeerId::random();
    const ConnectionId ac = connect(asker);
    Message get;
    get.type = MessageType::GetProviders;
    get.key = b("/cid/x");
    // Sent without ask(), because the report that ask() would throw away is checked below.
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
    // No closer peers, since connecting alone does not put a peer in the routing table.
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
    // The same field of the request is printed as a peer id here and as text above; the request
    // type decides.
    EXPECT_NE(to_string(e[0]).find("key: " + provider.to_base58() + ","), std::string::npos);
}

TEST_F(KadBehaviourTest, QueriesAskPeersDialUnknownOnesAndEndWithOneReport) {
    const PeerId first = PeerId::random();
    // The address makes the peer known to the table and the connection makes it reachable without
    // a dial, so the query can ask it at once.
    behaviour.add_address(first, addr(1));
    const ConnectionId c = connect(first, Role::Dialer, 1);
    drain();

    const QueryId id = behaviour.get_closest_peers(b("target"));
    auto out = drain();
    auto sends = notified<SendRequest>(out);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].request.type, MessageType::FindNode);
    // The key travels as it was given, not hashed.
    EXPECT_EQ(sends[0].request.key, b("target"));

    // The answer names a peer we do not know: the behaviour dials it with the given address.
    const PeerId second = PeerId::random();
    Message answer;
    answer.type = MessageType::FindNode;
    answer.closer_peers.push_back(PeerInfo{second, {addr(2)}, ConnectionType::NotConnected});
    behaviour.on_connection_handler_event(first, c, ResponseReceived{sends[0].id, answer});
    out = drain();
    const Dial* dial = nullptr;
    // Looks for the dial among the other instructions, which may come in any order.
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
    // The peer that was named but not reached does not belong in the result.
    EXPECT_EQ(done->result.peers, std::vector<PeerId>{first});
    EXPECT_FALSE(done->result.error);
    // The dialled peer counts as a request although nothing could be sent to it: 2 requests, 1
    // success, 1 failure.
    EXPECT_EQ(done->stats.requests, 2u);
    EXPECT_EQ(done->stats.successes, 1u);
    EXPECT_EQ(done->stats.failures, 1u);
    EXPECT_TRUE(done->last);
}

TEST_F(KadBehaviourTest, QueriesEndAtTheirTimeout) {
    // Requests outlive the query here, so only the query's own deadline can end it.
    behaviour = Behaviour(
        local, MemoryStore(local),
        Config{.query_timeout = 60s, .request_timeout = 100s, .periodic_bootstrap_interval = {}});
    const PeerId silent = PeerId::random();
    behaviour.add_address(silent, addr(1));
    // Connected but without a word from here on, so the query has something to wait for.
    connect(silent, Role::Dialer, 1);
    drain();
    behaviour.get_record(b("/varnel/none"));
    // Hands out the request and so leaves the query with nothing to do but wait.
    drain();
    // One second before the limit of 60 seconds nothing is reported, one second after it the query
    // ends.
    EXPECT_TRUE(events(drain(59s)).empty());
    auto e = events(drain(61s));
    ASSERT_EQ(e.size(), 1u);
    const auto* done = std::get_if<OutboundQueryProgressed>(&e[0]);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->result.error, QueryError::Timeout);
    EXPECT_NE(to_string(e[0]).find("result: GetRecord { key: \"/varnel/none\""), std::string::npos);
}

// A store (PutRecord, StartProviding) goes on without a peer that stays silent in the lookup;
// that peer's late failure, arriving while the stores are under way, is not one of them: the
// query ends when the peer that was asked to store answers, and names it.
TEST_F(KadBehaviourTest, ALookupAnswerArrivingDuringTheStoresIsNotCountedAsAStore) {
    // Both kinds of store share the two phases, a lookup and then the stores, and differ in the
    // message sent in the second one.
    const std::vector<std::pair<QueryKind, MessageType>> cases = {
        {QueryKind::PutRecord, MessageType::PutValue},
        {QueryKind::StartProviding, MessageType::AddProvider}};
    for (const auto& [kind, store_type] : cases) {
        SCOPED_TRACE(static_cast<int>(kind));
        behaviour = Behaviour(
            local, MemoryStore(local),
            Config{
                .query_timeout = 60s, .request_timeout = 10s, .periodic_bootstrap_interval = {}});
        const PeerId answering = PeerId::random();
        const PeerId silent = PeerId::random();
        behaviour.add_address(answering, addr(1));
        behaviour.add_address(silent, addr(2));
        const ConnectionId to_answering = connect(answering, Role::Dialer, 1);
        const ConnectionId to_silent = connect(silent, Role::Dialer, 2);
        drain();

        // Both calls start with the same lookup, so the steps up to the first store are common to
        // both rounds.
        const auto id = kind == QueryKind::PutRecord
                            ? behaviour.put_record(Record(b("/varnel/k"), b("value")))
                            : behaviour.start_providing(b("/varnel/k"));
        ASSERT_TRUE(id);
        auto out = drain();
        auto lookups = notified<SendRequest>(out);
        // Both peers are asked in parallel, so the silent one does not hold back the request to
        // the other.
        ASSERT_EQ(lookups.size(), 2u);
        // Finds a request by its peer, since the order in which the two were sent is not relied
        // on.
        const auto asked = [&](const PeerId& peer) {
            for (const auto& o : out) {
                if (auto* n = std::get_if<Notify>(&o); n && n->peer == peer) {
                    return std::get<SendRequest>(n->event).id;
                }
            }
            ADD_FAILURE() << "not asked";
            return RequestId{};
        };
        const RequestId lookup_of_silent = asked(silent);
        // An answer without closer peers, so the lookup has nobody else to ask.
        Message closest;
        closest.type = MessageType::FindNode;
        behaviour.on_connection_handler_event(answering, to_answering,
                                              ResponseReceived{asked(answering), closest});

        // The silent peer's time is up: the one that answered is asked to store.
        out = drain(11s);
        auto stores = notified<SendRequest>(out);
        ASSERT_EQ(stores.size(), 1u);
        EXPECT_EQ(stores[0].request.type, store_type);
        // The store is under way, so nothing may be reported yet.
        EXPECT_TRUE(events(out).empty());

        // The failure carries the id of the lookup request. Counted as a store, it would complete
        // the query here, with no peer that had stored anything.
        behaviour.on_connection_handler_event(
            silent, to_silent, ResponseReceived{lookup_of_silent, fail(Errc::timeout)});
        EXPECT_TRUE(events(drain(11s)).empty());

        Message stored;
        stored.type = store_type;
        behaviour.on_connection_handler_event(answering, to_answering,
                                              ResponseReceived{stores[0].id, stored});
        // The store was sent at the offset of 11 seconds, and polling at that same offset keeps it
        // within its own time limit.
        auto e = events(drain(11s));
        ASSERT_EQ(e.size(), 1u);
        const auto* done = std::get_if<OutboundQueryProgressed>(&e[0]);
        ASSERT_NE(done, nullptr);
        EXPECT_EQ(done->id, *id);
        EXPECT_FALSE(done->result.error);
        // Names the peer that stored and leaves out the silent one.
        EXPECT_EQ(done->result.peers, std::vector<PeerId>{answering});
    }
}

// Every bootstrap round looks up our own key and a random key in each bucket from our closest
// neighbour's outwards, except buckets that saw a lookup of ours within the interval.
TEST_F(KadBehaviourTest, BootstrapRoundsRefreshBucketsThatSawNoLookup) {
    // The default configuration, unlike the fixture's, has periodic bootstrap switched on.
    behaviour = Behaviour(local, MemoryStore(local), Config{});
    const RoutingTable& table = behaviour.routing_table();
    // Draws random ids until one falls in the wanted bucket. Half of them land in bucket 255 and
    // one in sixteen in bucket 252, so this is quick.
    auto peer_in = [&](auto accept) {
        for (;;) {
            PeerId p = PeerId::random();
            if (accept(*table.bucket_of(p))) return p;
        }
    };
    // The closest neighbour sits in bucket 252, which makes 252 to 255 the buckets a round has to
    // care about.
    const PeerId near = peer_in([](unsigned b) { return b == 252; });
    const PeerId far = peer_in([](unsigned b) { return b == 255; });
    for (const PeerId& p : {near, far}) {
        connect(p);
        behaviour.add_address(p, addr(1));
    }
    Bytes recent;
    // A key in bucket 255, so that looking it up counts as recent use of that bucket.
    do {
        recent = PeerId::random().bytes();
    } while (table.local_key().distance(Key::from_bytes(recent)).bucket_index() != 255u);
    // Must come before the drain that starts the bootstrap round, or bucket 255 would be refreshed
    // as well.
    behaviour.get_closest_peers(recent);

    auto out = drain();
    // A lookup may ask both peers for the same key; the set keeps each key once.
    std::set<Bytes> keys;
    for (auto& r : notified<SendRequest>(out)) keys.insert(r.request.key);
    EXPECT_TRUE(keys.contains(local.bytes()));
    EXPECT_TRUE(keys.contains(recent));
    // A multiset, so that a bucket refreshed twice would show.
    std::multiset<unsigned> refreshed;
    for (const auto& k : keys) {
        // With our own key and the recent one set aside, what is left are the random refresh keys.
        if (k == local.bytes() || k == recent) continue;
        refreshed.insert(*table.local_key().distance(Key::from_bytes(k)).bucket_index());
        EXPECT_TRUE(PeerId::from_bytes(k));  // keys are shaped as peer ids
    }
    // Of the buckets 252 to 255, the last is left out because of the lookup above.
    EXPECT_EQ(refreshed, (std::multiset<unsigned>{252, 253, 254}));
}

// Who stays in the table: a peer X that answers, fails or goes, in a bucket with room and in a
// full one (k = 2) where a newcomer waits because the bucket's other entry went idle.
class KadEvictionTest : public KadBehaviourTest {
  protected:
    enum class Fate {
        Answers,              // X answers our request
        TimesOut,             // X's request times out
        OurQueueFull,         // the request never left: our own per-connection limit
        ProtocolRefused,      // X's connection refused Kademlia
        ClosesIdle,           // we closed X's idle connection
        LeavesCheckFails,     // X's connection ends; our check dial fails
        LeavesCheckSucceeds,  // X's connection ends; our check dial reaches it again
    };

    // Also called by the test itself to begin each round with a fresh behaviour. The three ids are
    // drawn once and stay valid, since the local id does not change between the calls.
    void SetUp() override {
        behaviour = Behaviour(local, MemoryStore(local),
                              Config{.replication_factor = 2, .periodic_bootstrap_interval = {}});
        while (in_bucket.size() < 3) {
            PeerId p = PeerId::random();
            // Bucket 255 is the easiest to fill, with about every second random id.
            if (behaviour.routing_table().bucket_of(p) == 255u) in_bucket.push_back(p);
        }
    }

    // Connects first, so the peer is entered as connected and is not a candidate for replacement.
    ConnectionId join(const PeerId& peer, int port) {
        const ConnectionId c = connect(peer, Role::Listener, port);
        behaviour.add_address(peer, addr(port));
        return c;
    }

    // Reports the peer's last connection as closed. The cause matters: IdleTimeout means we closed
    // it ourselves and says nothing against the peer, while no cause leaves open whether the peer
    // is still there.
    void close(const PeerId& peer, ConnectionId c, std::optional<ConnectionError> cause) {
        behaviour.on_swarm_event(
            ConnectionClosed{peer, c, Endpoint{Role::Listener, addr(9), addr(1)}, 0, cause});
    }

    // The result points into `out` and lives no longer than that list. Calling it on a temporary
    // is fine for a comparison with nullptr.
    static const Dial* dial_to(const std::vector<Out>& out, const PeerId& peer) {
        for (const auto& o : out) {
            if (auto* d = std::get_if<Dial>(&o); d && d->opts.peer == peer) return d;
        }
        return nullptr;
    }

    // The request the behaviour hands `peer`'s connection.
    static std::optional<RequestId> request_to(std::vector<Out>& out, const PeerId& peer) {
        for (auto& o : out) {
            if (auto* n = std::get_if<Notify>(&o); n && n->peer == peer) {
                if (auto* r = std::get_if<SendRequest>(&n->event)) return r->id;
            }
        }
        return std::nullopt;
    }

    // Asks for the peer's own id, which makes it the closest match: if it may be handed out at
    // all, it is among the two peers that fit in an answer. The asker is new and not in the table.
    // ask() drains, so events still needed must be collected before this call.
    bool handed_out(const PeerId& peer) {
        const PeerId asker = PeerId::random();
        const ConnectionId c = connect(asker);
        Message find;
        find.type = MessageType::FindNode;
        find.key = peer.bytes();
        auto answer = ask(asker, c, find);
        if (!answer) return false;
        return std::any_of(answer->closer_peers.begin(), answer->closer_peers.end(),
                           [&](const PeerInfo& p) { return p.id == peer; });
    }

    std::vector<PeerId> in_bucket;  // three peers of bucket 255
};

TEST_F(KadEvictionTest, PeersThatFailOrLeaveAreEvictedAndThoseThatAnswerStay) {
    // Two results are kept apart for each fate: whether the entry remains, and whether others are
    // told about it.
    const struct {
        Fate fate;
        bool stays;
        bool handed_out;  // in our FIND_NODE answers afterwards
    } fates[] = {
        {Fate::Answers, true, true},
        {Fate::TimesOut, false, false},
        {Fate::OurQueueFull, true, true},
        {Fate::ProtocolRefused, false, false},
        {Fate::ClosesIdle, true, true},
        {Fate::LeavesCheckFails, false, false},
        {Fate::LeavesCheckSucceeds, true, true},
    };
    // Two bucket states with seven fates each, 14 rounds in all.
    for (const bool full : {false, true}) {
        for (const auto& f : fates) {
            SCOPED_TRACE(::testing::Message() << (full ? "full bucket, " : "room, ") << "fate "
                                              << static_cast<int>(f.fate));
            SetUp();
            const PeerId& idle = in_bucket[0];
            const PeerId& x = in_bucket[1];
            const PeerId& newcomer = in_bucket[2];
            if (full) {
                // Joined and then closed as idle: the entry stays but is disconnected, which is
                // what lets a newcomer wait for a place.
                close(idle, join(idle, 1), ConnectionError{ConnectionError::Kind::IdleTimeout});
            }
            // Takes the second of two places, so in the full case the bucket is now full.
            const ConnectionId cx = join(x, 2);
            if (full) {
                connect(newcomer, Role::Listener, 3);
                ASSERT_EQ(behaviour.add_address(newcomer, addr(3)), RoutingTable::Outcome::Pending);
            }
            // In the full case this also swallows the dial that checks the idle entry. It gets no
            // result here, so that entry stays for the whole round.
            drain();

            if (f.fate == Fate::Answers || f.fate == Fate::TimesOut ||
                f.fate == Fate::OurQueueFull || f.fate == Fate::ProtocolRefused) {
                // Looking up the peer's own id makes sure it is among the peers asked.
                behaviour.get_closest_peers(x.bytes());
                auto out = drain();
                const auto id = request_to(out, x);
                ASSERT_TRUE(id);
                // Starts as a good, empty answer, which is the first fate; the next lines replace
                // it for the three failures.
                Result<Message> response = Message{MessageType::FindNode, {}, {}, {}, {}, {}};
                if (f.fate == Fate::TimesOut) response = fail(Errc::timeout);
                // The request was stopped by a limit on our side, so it must not be held against
                // the peer.
                if (f.fate == Fate::OurQueueFull) response = fail(Errc::too_many_streams);
                if (f.fate == Fate::ProtocolRefused) response = fail(Errc::protocol_not_supported);
                behaviour.on_connection_handler_event(x, cx, ResponseReceived{*id, response});
            } else if (f.fate == Fate::ClosesIdle) {
                // We chose to close, so the peer is presumed alive: no dial, and the entry stays
                // as it is.
                close(x, cx, ConnectionError{ConnectionError::Kind::IdleTimeout});
                EXPECT_EQ(dial_to(drain(), x), nullptr);  // nothing to check
            } else {
                close(x, cx, std::nullopt);
                auto out = drain();
                const Dial* check = dial_to(out, x);
                ASSERT_NE(check, nullptr);
                // The check uses the stored address, not the one the connection came from.
                EXPECT_EQ(check->opts.addresses, std::vector<Multiaddr>{addr(2)});
                EXPECT_FALSE(handed_out(x));  // not before the check
                if (f.fate == Fate::LeavesCheckFails) {
                    // Names the address that was tried, with the error it gave.
                    DialError error;
                    error.transport_errors.emplace_back(addr(2).with_peer_id(x),
                                                        make_error_code(Errc::timeout));
                    behaviour.on_swarm_event(OutgoingConnectionError{ConnectionId{77}, x, error});
                } else {
                    // A connection that we dialled is the proof that the stored address still
                    // works.
                    connect(x, Role::Dialer, 2);
                }
            }
            // Collected before handed_out(), which drains and would lose the reports.
            auto e = events(drain());
            EXPECT_EQ(behaviour.routing_table().find(x) != nullptr, f.stays);
            EXPECT_EQ(handed_out(x), f.handed_out);
            if (full) {
                // The waiting newcomer takes the room of an evicted entry at once.
                const bool came_in = behaviour.routing_table().find(newcomer) != nullptr;
                // The newcomer gets in exactly when the peer under test went out.
                EXPECT_EQ(came_in, !f.stays);
                if (!f.stays) {
                    const bool reported = std::any_of(e.begin(), e.end(), [&](const Event& ev) {
                        const auto* u = std::get_if<RoutingUpdated>(&ev);
                        // The report names the evicted peer as well, so the application learns of
                        // both changes from one event.
                        return u && u->peer == newcomer && u->old_peer == x;
                    });
                    EXPECT_TRUE(reported);
                }
                // The idle entry is not the one that had to go, even though it was disconnected.
                EXPECT_NE(behaviour.routing_table().find(idle), nullptr);
            }
        }
    }
}

// A full bucket's oldest disconnected entry is checked when a newcomer waits for its place: an
// entry that no longer answers a dial makes room at once.
TEST_F(KadEvictionTest, WaitingNewcomerGetsTheOldEntryCheckedAndItsRoomIfGone) {
    const PeerId& old = in_bucket[0];
    const PeerId& other = in_bucket[1];
    const PeerId& newcomer = in_bucket[2];
    // The oldest entry, idle and disconnected, is the one at risk. The next peer stays connected
    // and fills the second place.
    close(old, join(old, 1), ConnectionError{ConnectionError::Kind::IdleTimeout});
    join(other, 2);
    drain();
    connect(newcomer, Role::Listener, 3);
    // Pending and not refused, because a disconnected entry may turn out to be gone.
    ASSERT_EQ(behaviour.add_address(newcomer, addr(3)), RoutingTable::Outcome::Pending);
    auto out = drain();
    ASSERT_NE(dial_to(out, old), nullptr);
    DialError error;
    error.transport_errors.emplace_back(addr(1), make_error_code(Errc::connection_refused));
    // The failed check evicts the old entry, and the waiting newcomer takes over its place without
    // being added again.
    behaviour.on_swarm_event(OutgoingConnectionError{ConnectionId{77}, old, error});
    drain();
    EXPECT_EQ(behaviour.routing_table().find(old), nullptr);
    EXPECT_NE(behaviour.routing_table().find(newcomer), nullptr);
}

// Checks are bounded: at most max_concurrent_checks dials at once, and a peer is checked again
// only after check_interval.
TEST_F(KadEvictionTest, ChecksAreBoundedInNumberAndRate) {
    // Replaces the fixture's small buckets with the default size. The five random peers then all
    // find room, and just the limits on checks are at work.
    behaviour = Behaviour(
        local, MemoryStore(local),
        Config{
            .periodic_bootstrap_interval = {}, .max_concurrent_checks = 2, .check_interval = 60s});
    // Remembers each peer's port so that a failed dial can name the address the peer is stored
    // under.
    std::map<PeerId, int> ports;
    std::vector<std::pair<PeerId, ConnectionId>> peers;
    for (int i = 0; i < 5; ++i) {
        const PeerId p = PeerId::random();
        ports[p] = 10 + i;
        peers.emplace_back(p, join(p, 10 + i));
    }
    drain();
    // Five peers go at once without a cause, so five checks are due and two may run.
    for (const auto& [p, c] : peers) close(p, c, std::nullopt);
    // The peers dialled in one drain, in order.
    auto dialled = [](const std::vector<Out>& out) {
        std::vector<PeerId> r;
        for (const auto& o : out) {
            if (auto* d = std::get_if<Dial>(&o)) r.push_back(*d->opts.peer);
        }
        return r;
    };
    auto fail_dial = [&](const PeerId& p) {
        DialError error;
        error.transport_errors.emplace_back(addr(ports[p]), make_error_code(Errc::timeout));
        behaviour.on_swarm_event(OutgoingConnectionError{ConnectionId{70}, p, error});
    };
    const auto first_two = dialled(drain());
    ASSERT_EQ(first_two.size(), 2u);
    // Time alone frees no slot; a check holds it until its dial succeeds or fails.
    EXPECT_TRUE(dialled(drain(1s)).empty());  // both still run
    // One check reaches its peer, which drops the connection again at once.
    const PeerId back = first_two[0];
    // The successful dial ends this check and frees its slot.
    const ConnectionId again = connect(back, Role::Dialer, ports[back]);
    const auto third = dialled(drain(1s));  // takes the free slot
    ASSERT_EQ(third.size(), 1u);
    // The peer is gone again right after its check, so its entry is in doubt a second time.
    close(back, again, std::nullopt);
    EXPECT_TRUE(dialled(drain(2s)).empty());
    // Still in the table but not told to others while its state is unknown.
    EXPECT_FALSE(handed_out(back));
    // The others fail and leave; `back` is checked again only after the interval.
    fail_dial(first_two[1]);
    fail_dial(third[0]);
    // Both slots are free again. Of five peers, two have failed and one is held back by the
    // interval, which leaves these two.
    const auto rest = dialled(drain(2s));
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(std::count(rest.begin(), rest.end(), back), 0);
    for (const auto& p : rest) fail_dial(p);
    // No check is running any more, so the interval alone holds `back` here, not the limit on
    // dials.
    EXPECT_TRUE(dialled(drain(2s)).empty());
    // Past the 60 seconds since its last check it is due again, and nobody else is left to dial.
    EXPECT_EQ(dialled(drain(61s)), std::vector<PeerId>{back});
    // The four peers whose dials failed have been removed.
    EXPECT_EQ(behaviour.routing_table().size(), 1u);
}

// The handler over an in-memory stream: a request read from the remote goes to the behaviour,
// the behaviour's answer goes back on the same stream.
TEST(KadHandler, AnswersInboundRequestsOnTheirStream) {
    asio::io_context io;
    const PeerId peer = PeerId::random();
    Handler handler(ConnectionInfo{peer, ConnectionId{1}, Endpoint{}, io.get_executor(), Waker(),
                                   io.get_executor()},
                    HandlerConfig{}, Mode::Server);
    // Two ends of one in-memory stream: the test speaks through `remote`, the handler owns the
    // other.
    auto [remote, ours] = test::make_pipe(io.get_executor());
    // Wraps our end as a stream on which the protocol has already been agreed, which is the state
    // the handler receives it in.
    handler.on_inbound_stream(
        "/ipfs/kad/1.0.0", std::make_unique<NegotiatedStream>(std::move(ours), "/ipfs/kad/1.0.0",
                                                              std::make_shared<StreamCounter>()));
    Message ping;
    ping.type = MessageType::Ping;
    asio::co_spawn(io, write_message(*remote, ping), asio::use_future);
    // Runs until nothing is left to do: the request has been written and the handler has read it.
    io.run();
    // A context that has run out of work counts as stopped, and without this the second run()
    // would return at once.
    io.restart();

    std::vector<Handler::ToBehaviour> got;
    while (auto a = handler.poll()) {
        // std::get throws on another kind of action, so the handler may produce nothing but
        // messages to the behaviour here.
        got.push_back(std::move(std::get<NotifyBehaviour<Handler::ToBehaviour>>(*a).event));
    }
    ASSERT_EQ(got.size(), 2u);
    // The confirmation comes before the request, so the behaviour knows that the peer speaks the
    // protocol when it handles it.
    EXPECT_TRUE(std::holds_alternative<ProtocolConfirmed>(got[0]));
    const auto& request = std::get<RequestReceived>(got[1]);
    EXPECT_EQ(request.request.type, MessageType::Ping);

    // The id ties the answer to the stream its request came in on.
    handler.on_behaviour_event(Respond{request.id, ping});
    // The coroutine uses the lambda's captures while it runs, so the lambda has to be a named
    // variable that outlives it and not a temporary.
    auto read_and_end = [&]() -> asio::awaitable<Result<Message>> {
        // Gives up after five seconds, so a reply that does not come makes the test fail instead
        // of hang.
        auto r = co_await within(*remote, 5s, read_message(*remote));
        co_await remote->close();  // the handler then ends the stream too
        co_return r;
    };
    auto reply = asio::co_spawn(io, read_and_end(), asio::use_future);
    io.run();
    // run() has returned, so the result is ready and get() does not block.
    auto r = reply.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, MessageType::Ping);
}

}  // namespace
}  // namespace p2p::kad
