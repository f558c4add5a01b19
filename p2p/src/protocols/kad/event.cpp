/*
 * Renders Kademlia events, and the enums and ids they carry, as one line of text. The public
 * to_string for an Event visits the variant and hands the held alternative to the matching text
 * overload, which builds a "Name { field: value }" string. Those overloads lean on the small
 * helpers above them for keys, lists and optional peers, and on the enum to_string functions
 * below. Nothing here keeps state, so the calls can come in any order.
 */
#include "p2p/protocols/kad/event.hpp"

#include <fmt/format.h>

namespace p2p::kad {
namespace {

// The width of two keeps leading zeros, so bytes 0x0a 0xff give "0aff" and the reserved size is
// exact.
std::string hex(const Bytes& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// A key in readable form: a PeerId (FIND_NODE's keys) in base58, a printable key (DHT record
// keys usually are, "/ns/…") as quoted text, anything else in hex.
std::string key_text(const Bytes& key) {
    // The PeerId parse comes first, so bytes that are both a valid id and printable show as
    // base58, not as quoted text.
    if (auto peer = PeerId::from_bytes(key)) return peer->to_base58();
    for (std::uint8_t b : key) {
        // One byte outside 0x20 to 0x7e turns the whole key into hex: 'a', 0x00 becomes "0x6100".
        if (b < 0x20 || b > 0x7e) return "0x" + hex(key);
    }
    return fmt::format("\"{}\"", std::string(key.begin(), key.end()));
}

std::string peers_text(const std::vector<PeerId>& peers) {
    std::string out = "[";
    for (std::size_t i = 0; i < peers.size(); ++i) {
        // The separator goes before each item but the first: no peers give "[]", two give "[A,
        // B]".
        if (i) out += ", ";
        out += peers[i].to_base58();
    }
    return out + "]";
}

std::string addresses_text(const std::vector<Multiaddr>& addresses) {
    std::string out = "[";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i) out += ", ";
        out += addresses[i].to_string();
    }
    return out + "]";
}

std::string optional_peer(const std::optional<PeerId>& peer) {
    return peer ? peer->to_base58() : "None";
}

std::string text(const RoutingUpdated& e) {
    // Doubled braces are fmt's escape for a literal brace; a single pair takes the next argument,
    // so the arguments must stay in the order of the labels.
    return fmt::format(
        "RoutingUpdated {{ peer: {}, is_new_peer: {}, addresses: {}, bucket: {}, old_peer: {} }}",
        e.peer.to_base58(), e.is_new_peer, addresses_text(e.addresses), e.bucket,
        optional_peer(e.old_peer));
}

std::string text(const InboundRequest& e) {
    return fmt::format(
        "InboundRequest {{ source: {}, type: {}, key: {}, num_closer_peers: {}, "
        "num_provider_peers: {}, record_found: {}, store_error: {} }}",
        e.source.to_base58(), to_string(e.type), key_text(e.key), e.num_closer_peers,
        e.num_provider_peers, e.record_found,
        e.store_error ? fmt::format("\"{}\"", to_string(*e.store_error)) : "None");
}

std::string text(const OutboundQueryProgressed& e) {
    const QueryResult& r = e.result;
    // A found record is summarised by the length of its value, for example "32 bytes", which keeps
    // its contents out of the text.
    return fmt::format(
        "OutboundQueryProgressed {{ id: {}, result: {} {{ key: {}, peers: {}, record: {}, "
        "error: {} }}, stats: {{ requests: {}, successes: {}, failures: {}, duration: {}ms }}, "
        "last: {} }}",
        e.id.value, to_string(r.kind), key_text(r.key), peers_text(r.peers),
        r.record ? fmt::format("{} bytes", r.record->value.size()) : "None",
        r.error ? to_string(*r.error) : "None", e.stats.requests, e.stats.successes,
        e.stats.failures, e.stats.duration.count(), e.last);
}

std::string text(const UnroutablePeer& e) {
    return fmt::format("UnroutablePeer {{ peer: {} }}", e.peer.to_base58());
}

std::string text(const RoutablePeer& e) {
    return fmt::format("RoutablePeer {{ peer: {}, address: {} }}", e.peer.to_base58(),
                       e.address.to_string());
}

std::string text(const PendingRoutablePeer& e) {
    return fmt::format("PendingRoutablePeer {{ peer: {}, address: {} }}", e.peer.to_base58(),
                       e.address.to_string());
}

std::string text(const ModeChanged& e) {
    return fmt::format("ModeChanged {{ new_mode: {} }}", to_string(e.new_mode));
}

}  // namespace

const char* to_string(QueryKind kind) {
    switch (kind) {
        case QueryKind::Bootstrap:
            return "Bootstrap";
        case QueryKind::GetClosestPeers:
            return "GetClosestPeers";
        case QueryKind::GetRecord:
            return "GetRecord";
        case QueryKind::PutRecord:
            return "PutRecord";
        case QueryKind::StartProviding:
            return "StartProviding";
        case QueryKind::GetProviders:
            return "GetProviders";
    }
    // Reached when the value matches no enumerator. Without a default case, compilers can warn
    // when a new kind is missing above.
    return "Unknown";
}

const char* to_string(QueryError error) {
    switch (error) {
        case QueryError::Timeout:
            return "Timeout";
        case QueryError::NotFound:
            return "NotFound";
        case QueryError::QuorumFailed:
            return "QuorumFailed";
    }
    return "Unknown";
}

const char* to_string(Mode mode) {
    return mode == Mode::Server ? "Server" : "Client";
}

std::string to_string(QueryId id) {
    return std::to_string(id.value);
}

std::string to_string(const Event& event) {
    // The overload is chosen at compile time for each alternative, so a new event type needs its
    // own text function above.
    return std::visit([](const auto& e) { return text(e); }, event);
}

}  // namespace p2p::kad
