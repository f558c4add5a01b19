// The connection manager over the memory transport: connections both ways, closing causes,
// the idle timeout, dial errors and the events' diagnostic texts.
#include "p2p/swarm/swarm.hpp"

#include <gtest/gtest.h>

#include "p2p/swarm/dummy.hpp"
#include "swarm_harness.hpp"

namespace p2p {
namespace {

// Gives every connection a DummyHandler; `keep_alive` handlers keep connections open.
struct Plain {
    // DummyHandler supplies the rest of the handler interface; this class adds just the keep-alive
    // answer. The answer is fixed at construction, so a connection cannot change from kept to idle
    // halfway through a test.
    class Handler : public DummyHandler {
      public:
        explicit Handler(bool keep) : keep_(keep) {}
        bool keep_alive() const { return keep_; }

      private:
        bool keep_;
    };
    using Event = std::monostate;

    // Copied into a handler when its connection is established, so changing it later does not
    // affect connections already open. The default of true keeps the idle timeout out of tests
    // that are not about it.
    bool keep_alive = true;

    // Both established hooks return a handler and never a ConnectionDenied, so a connection that
    // fails in these tests was not refused by this behaviour.
    std::expected<Handler, ConnectionDenied> handle_established_inbound_connection(
        const ConnectionInfo&) {
        return Handler(keep_alive);
    }
    std::expected<Handler, ConnectionDenied> handle_established_outbound_connection(
        const ConnectionInfo&) {
        return Handler(keep_alive);
    }
    // The empty list contributes no addresses to a dial. DialErrorsNameTheirCause depends on this:
    // dialling a peer by id alone has to end in NoAddresses.
    std::expected<std::vector<Multiaddr>, ConnectionDenied> handle_pending_outbound_connection(
        const PendingOutbound&) {
        return std::vector<Multiaddr>{};
    }
    void on_swarm_event(const FromSwarm&) {}
    void on_connection_handler_event(const PeerId&, ConnectionId, std::monostate) {}
    // The behaviour asks nothing of the swarm, so the dials and disconnects come from the test
    // bodies and the event counts can be exact.
    std::optional<ToSwarmOf<Plain>> poll(PollContext&) { return std::nullopt; }
};

using Pair = test::SwarmPair<Plain>;

TEST(Swarm, ConnectsAndReportsBothRoles) {
    Pair pair(Plain{}, Plain{});
    ASSERT_TRUE(pair.connect());
    // front() on an empty list is undefined, so the events are read after the asserted connect().
    const auto at_a = pair.a().all<ConnectionEstablished>().front();
    const auto at_b = pair.b().all<ConnectionEstablished>().front();
    EXPECT_EQ(at_a.peer, pair.b().peer_id());
    EXPECT_EQ(at_a.endpoint.role, Role::Listener);
    EXPECT_EQ(at_b.peer, pair.a().peer_id());
    EXPECT_EQ(at_b.endpoint.role, Role::Dialer);
    // The dialer's remote address is the address a listens on, which shows that b is the side that
    // dialled.
    EXPECT_EQ(at_b.endpoint.remote_address, pair.a_address());
    EXPECT_EQ(at_a.num_established, 1u);
    EXPECT_EQ(pair.a().count<IncomingConnection>(), 1u);
    EXPECT_EQ(pair.b().count<Dialing>(), 1u);
    EXPECT_EQ(pair.a().count<NewListenAddr>(), 1u);
    EXPECT_TRUE(pair.b().swarm->is_connected(pair.a().peer_id()));

    // A closed connection reports no cause on either side.
    ASSERT_TRUE(pair.b().swarm->disconnect_peer(pair.a().peer_id()));
    // The disconnect is requested on b, but a has to learn of it too, so the pair is driven until
    // both have reported the close.
    ASSERT_TRUE(pair.drive_until([&] {
        return pair.a().count<ConnectionClosed>() == 1 && pair.b().count<ConnectionClosed>() == 1;
    }));
    EXPECT_FALSE(pair.a().all<ConnectionClosed>().front().cause.has_value());
    EXPECT_FALSE(pair.b().all<ConnectionClosed>().front().cause.has_value());
    EXPECT_EQ(pair.a().swarm->connection_count(), 0u);
}

TEST(Swarm, IdleConnectionClosesAfterTheTimeout) {
    SwarmConfig config;
    config.idle_connection_timeout = std::chrono::milliseconds(50);
    // Only b lets the connection go idle: b closes it, a sees an orderly close.
    Pair pair(Plain{.keep_alive = true}, Plain{.keep_alive = false}, config);
    ASSERT_TRUE(pair.connect());
    ASSERT_TRUE(pair.drive_until([&] {
        return pair.a().count<ConnectionClosed>() == 1 && pair.b().count<ConnectionClosed>() == 1;
    }));
    const auto closed = pair.b().all<ConnectionClosed>().front();
    // Must stay an ASSERT: the next line dereferences the optional cause.
    ASSERT_TRUE(closed.cause.has_value());
    EXPECT_EQ(closed.cause->kind, ConnectionError::Kind::IdleTimeout);
    EXPECT_EQ(to_string(closed.cause), "Some(IdleTimeout)");
    EXPECT_FALSE(pair.a().all<ConnectionClosed>().front().cause.has_value());
}

TEST(Swarm, KeptAliveConnectionOutlivesTheTimeout) {
    SwarmConfig config;
    config.idle_connection_timeout = std::chrono::milliseconds(20);
    Pair pair(Plain{.keep_alive = true}, Plain{.keep_alive = true}, config);
    ASSERT_TRUE(pair.connect());
    // Success here means that drive_until gives up. The 150 ms window is more than seven times the
    // 20 ms idle timeout, so a connection wrongly treated as idle has ample time to close.
    // Shortening the window towards the timeout would let the test pass without proving anything.
    EXPECT_FALSE(pair.drive_until([&] { return pair.b().count<ConnectionClosed>() > 0; },
                                  std::chrono::milliseconds(150)));
}

TEST(Swarm, DialErrorsNameTheirCause) {
    Pair pair(Plain{}, Plain{});
    auto& b = *pair.b().swarm;

    // An address with /p2p/ of another peer must not connect.
    const PeerId stranger = PeerId::random();
    // The address leads to a, which is really listening, but names another peer. The dial
    // therefore reaches a and fails on the identity, not for want of a listener.
    const Multiaddr wrong = pair.a().swarm->listen_addresses().front().with_peer_id(stranger);
    // dial() succeeding means only that the attempt was accepted; the failure arrives later as an
    // OutgoingConnectionError.
    ASSERT_TRUE(b.dial(wrong));
    // Nobody listens on this port.
    ASSERT_TRUE(b.dial(memory_address(999'999)));
    ASSERT_TRUE(pair.drive_until([&] { return pair.b().count<OutgoingConnectionError>() == 2; }));
    // The checks below go by position: errors[0] belongs to the mismatched peer id and errors[1]
    // to the unused port, in the order they were dialled.
    const auto errors = pair.b().all<OutgoingConnectionError>();
    EXPECT_EQ(errors[0].peer, stranger);
    ASSERT_EQ(errors[0].error.transport_errors.size(), 1u);
    EXPECT_EQ(errors[0].error.transport_errors[0].second, Errc::peer_id_mismatch);
    // The second address has no /p2p/ part, so there is no expected peer to report, and the text
    // shows it as None.
    EXPECT_FALSE(errors[1].peer.has_value());
    // A find() result of 0 means the text starts with this. The connection id that follows is not
    // known in advance, so the text is checked in pieces rather than as a whole.
    EXPECT_EQ(to_string(errors[1]).find("OutgoingConnectionError { connection_id: "), 0u);
    EXPECT_NE(to_string(errors[1]).find("peer_id: None"), std::string::npos);
    EXPECT_NE(to_string(errors[1]).find("/memory/999999"), std::string::npos);
    EXPECT_EQ(pair.a().count<ConnectionEstablished>(), 0u);

    // Errors known at once come back from dial().
    EXPECT_EQ(b.dial(DialOpts{.peer = pair.b().peer_id()}).error().kind,
              DialError::Kind::LocalPeerId);
    EXPECT_EQ(b.dial(DialOpts{.peer = stranger}).error().kind, DialError::Kind::NoAddresses);
    // The connection must exist before the next dial. That dial has a usable address and a valid
    // peer, and is turned down because b is already connected to a.
    ASSERT_TRUE(pair.connect());
    EXPECT_EQ(
        b.dial(DialOpts{.peer = pair.a().peer_id(), .addresses = {pair.a_address()}}).error().kind,
        DialError::Kind::DialPeerConditionFalse);
}

TEST(Swarm, ListenerClosedExpiresItsAddresses) {
    Pair pair(Plain{}, Plain{});
    auto& a = *pair.a().swarm;
    // Address and listener id are copied before the removal, because listen_addresses() is empty
    // afterwards.
    const auto address = a.listen_addresses().front();
    const auto listener = pair.a().all<NewListenAddr>().front().listener;
    ASSERT_TRUE(a.remove_listener(listener));
    ASSERT_TRUE(pair.drive_until([&] { return pair.a().count<ListenerEnded>() == 1; }));
    // Waiting for ListenerEnded is enough: the expired address must have been reported by then. A
    // removal on request counts as a normal end, hence the reason Ok(()) below.
    EXPECT_EQ(pair.a().all<ExpiredListenAddr>().front().address, address);
    EXPECT_TRUE(a.listen_addresses().empty());
    EXPECT_EQ(to_string(pair.a().all<ListenerEnded>().front()),
              "ListenerEnded { listener_id: " + to_string(listener) + ", addresses: [" +
                  address.to_string() + "], reason: Ok(()) }");
}

// No swarm runs here. The events are built by hand with fixed ids, so whole texts can be compared,
// unlike those of a live connection.
TEST(Swarm, EventTextsNameKindAndFields) {
    const PeerId peer = PeerId::random();
    const Multiaddr address = memory_address(7);
    // The rows cover the forms that vary. A Listener endpoint prints both addresses, while a
    // Dialer prints just the remote one and drops its empty local address. Optional fields read
    // Some(...) or None, but a plain peer id is printed bare.
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {to_string(ConnectionEstablished{peer, ConnectionId{3},
                                         Endpoint{Role::Listener, address, memory_address(9)}, 1,
                                         std::chrono::milliseconds(0)}),
         "ConnectionEstablished { peer_id: " + peer.to_base58() +
             ", connection_id: 3, endpoint: Listener { local_addr: /memory/7, send_back_addr: "
             "/memory/9 }, num_established: 1, established_in: 0ms }"},
        {to_string(ConnectionClosed{peer, ConnectionId{3}, Endpoint{Role::Dialer, {}, address}, 0,
                                    std::nullopt}),
         "ConnectionClosed { peer_id: " + peer.to_base58() +
             ", connection_id: 3, endpoint: Dialer { address: /memory/7 }, num_established: 0, "
             "cause: None }"},
        {to_string(std::optional<ConnectionError>(ConnectionError{
             ConnectionError::Kind::Io, make_error_code(Errc::protocol_violation)})),
         "Some(IO(p2p: protocol violation))"},
        {to_string(IncomingConnectionError{
             ConnectionId{4}, address, memory_address(9),
             ListenError{.kind = ListenError::Kind::Denied, .reason = "full"}}),
         "IncomingConnectionError { connection_id: 4, local_addr: /memory/7, send_back_addr: "
         "/memory/9, error: Denied { cause: \"full\" } }"},
        {to_string(OutgoingConnectionError{ConnectionId{5}, peer,
                                           DialError{.kind = DialError::Kind::NoAddresses}}),
         "OutgoingConnectionError { connection_id: 5, peer_id: Some(" + peer.to_base58() +
             "), error: NoAddresses }"},
        {to_string(NewListenAddr{ListenerId{1}, address}),
         "NewListenAddr { listener_id: 1, address: /memory/7 }"},
        {to_string(Dialing{std::nullopt, ConnectionId{6}}),
         "Dialing { peer_id: None, connection_id: 6 }"},
        {to_string(NewExternalAddrCandidate{address}),
         "NewExternalAddrCandidate { address: /memory/7 }"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

}  // namespace
}  // namespace p2p
