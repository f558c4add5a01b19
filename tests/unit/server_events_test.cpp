/*
 * Checks the console text made from swarm events, using events built by hand, so nothing is
 * dialled or listened on. event_lines turns one SwarmEvent into the list of lines to print, which
 * may be empty, and to_string gives the text of a BehaviourEvent, which wraps either a Kademlia or
 * an identify event. The expected lines are written out in full, except where an id or a library
 * text has to be computed from the same value.
 */
#include <gtest/gtest.h>

#include "varnel/server.hpp"

namespace varnel::server {
namespace {

// For well-formed literals only, since the parse result is dereferenced without a check.
p2p::Multiaddr address(const char* text) {
    return *p2p::Multiaddr::parse(text);
}

TEST(ServerEvents, ConsoleLinesPerEvent) {
    // The id differs on each run, so the expected lines are put together from it.
    const p2p::PeerId peer = p2p::PeerId::random();
    const std::string id = peer.to_base58();
    const p2p::Endpoint inbound{p2p::Role::Listener, address("/ip4/127.0.0.1/udp/4001/quic-v1"),
                                address("/ip4/127.0.0.1/udp/5001/quic-v1")};
    // The middle address is left empty here. No connection line shows an address, so the two
    // endpoints differ in the output only by "Inbound" and "Outbound".
    const p2p::Endpoint outbound{p2p::Role::Dialer, {}, address("/ip4/127.0.0.1/udp/5001/quic-v1")};
    // The quotes and the newline in the agent text are there to be escaped: a peer chooses this
    // text, and a raw newline would split the line in two. The expected output is "agent \"x\"\n"
    // on one line, with the backslashes visible.
    p2p::identify::Info info{.public_key = p2p::Keypair::generate_ed25519().public_key(),
                             .protocol_version = "ipfs/0.1.0",
                             .agent_version = "agent \"x\"\n",
                             .listen_addrs = {},
                             .protocols = {},
                             .observed_addr = std::nullopt};

    const struct {
        SwarmEvent event;
        // An empty list means the event prints nothing, as for Sent, Dialing and
        // ExpiredListenAddr. An absent cause or peer is printed as None. The refusal line adds up
        // its two counters: 7 over the total limit and 2 over the limit per address make 9. In a
        // BehaviourEvent, index 0 holds the Kademlia event and index 1 the identify event;
        // RoutingUpdated has a fixed line of its own, while UnroutablePeer is shown through the
        // library's to_string.
        std::vector<std::string> lines;
    } cases[] = {
        {p2p::ConnectionEstablished{peer, {1}, inbound},
         {"[SERVER] ✓ Connection established from peer: " + id, "[SERVER]   (Inbound connection)"}},
        {p2p::ConnectionEstablished{peer, {2}, outbound},
         {"[SERVER] ✓ Connection established from peer: " + id,
          "[SERVER]   (Outbound connection)"}},
        {p2p::ConnectionClosed{peer, {1}, inbound, 0, std::nullopt},
         {"[SERVER] ✗ Connection closed: peer " + id + ", cause: None"}},
        {p2p::OutgoingConnectionError{
             {3}, std::nullopt, p2p::DialError{.kind = p2p::DialError::Kind::NoAddresses}},
         {"[SERVER] ✗ Outgoing connection error to None: " +
          p2p::to_string(p2p::DialError{.kind = p2p::DialError::Kind::NoAddresses})}},
        {p2p::NewListenAddr{{1}, address("/ip4/127.0.0.1/udp/4001/quic-v1")},
         {"[SERVER] Listening on /ip4/127.0.0.1/udp/4001/quic-v1"}},
        {p2p::InboundConnectionsRefused{
             .over_total = 7, .over_per_ip = 2, .over = std::chrono::seconds(10)},
         {"[SERVER] ✗ Refused 9 inbound connections in the last 10 s: 7 over the limit of inbound "
          "connections, 2 over the limit per IP address"}},
        {BehaviourEvent(std::in_place_index<0>,
                        p2p::kad::Event(p2p::kad::RoutingUpdated{.peer = peer,
                                                                 .is_new_peer = true,
                                                                 .addresses = {},
                                                                 .bucket = 0,
                                                                 .old_peer = std::nullopt})),
         {"[BOOTSTRAP] DHT routing table updated"}},
        {BehaviourEvent(std::in_place_index<0>, p2p::kad::Event(p2p::kad::UnroutablePeer{peer})),
         {"[BOOTSTRAP] [Kademlia Event] " +
          p2p::kad::to_string(p2p::kad::Event(p2p::kad::UnroutablePeer{peer}))}},
        {BehaviourEvent(std::in_place_index<1>,
                        p2p::identify::Event(p2p::identify::Received{{1}, peer, info})),
         {"[BOOTSTRAP] [Identify] Received from peer: " + id,
          "[BOOTSTRAP]   Protocol: \"ipfs/0.1.0\"", "[BOOTSTRAP]   Agent: \"agent \\\"x\\\"\\n\""}},
        {BehaviourEvent(std::in_place_index<1>,
                        p2p::identify::Event(p2p::identify::Sent{{1}, peer})),
         {}},
        {p2p::Dialing{peer, {4}}, {}},
        {p2p::ExpiredListenAddr{{1}, address("/ip4/127.0.0.1/udp/4001/quic-v1")}, {}},
    };
    // Compares whole lists, so the number and order of lines count too; a failing row does not
    // stop the ones after it.
    for (const auto& c : cases) EXPECT_EQ(event_lines(c.event), c.lines);
}

TEST(ServerEvents, BehaviourEventNamesOnlyTheCarriedEvent) {
    const p2p::PeerId peer = p2p::PeerId::random();
    const p2p::kad::Event kad = p2p::kad::UnroutablePeer{peer};
    // Both sides use the same event value, as the peer in it is random. Only the prefix is added
    // to the Kademlia text: the index or the name of the other alternative must not show.
    EXPECT_EQ(to_string(BehaviourEvent(std::in_place_index<0>, kad)),
              "BehaviourEvent: " + p2p::kad::to_string(kad));
}

}  // namespace
}  // namespace varnel::server
