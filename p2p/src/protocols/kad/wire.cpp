#include "p2p/protocols/kad/wire.hpp"

#include "p2p/proto/kad.pb.h"

namespace p2p::kad {
namespace {

std::string to_string(ByteSpan b) {
    return std::string(b.begin(), b.end());
}
Bytes to_bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

void encode_peer(const PeerInfo& info, pb::Message::Peer& out) {
    out.set_id(to_string(info.id.bytes()));
    for (const Multiaddr& a : info.addresses) out.add_addrs(to_string(a.to_bytes()));
    out.set_connection(static_cast<pb::Message::ConnectionType>(info.connection));
}

// Well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
        const unsigned char lead = byte(0);
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char c = byte(k);
            if (k == 1 ? (c < low || c > high) : (c & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

std::vector<PeerInfo> decode_peers(
    const google::protobuf::RepeatedPtrField<pb::Message::Peer>& peers) {
    std::vector<PeerInfo> out;
    out.reserve(static_cast<std::size_t>(peers.size()));
    for (const auto& p : peers) {
        auto id = PeerId::from_bytes(as_bytes(p.id()));
        if (!id) continue;
        PeerInfo info{std::move(*id), {}, ConnectionType::NotConnected};
        for (const auto& a : p.addrs()) {
            if (auto addr = Multiaddr::from_bytes(as_bytes(a))) {
                info.addresses.push_back(std::move(*addr));
            }
        }
        const int c = p.connection();
        if (c >= 0 && c <= 3) info.connection = static_cast<ConnectionType>(c);
        out.push_back(std::move(info));
    }
    return out;
}

}  // namespace

const char* to_string(MessageType type) {
    switch (type) {
        case MessageType::PutValue:
            return "PUT_VALUE";
        case MessageType::GetValue:
            return "GET_VALUE";
        case MessageType::AddProvider:
            return "ADD_PROVIDER";
        case MessageType::GetProviders:
            return "GET_PROVIDERS";
        case MessageType::FindNode:
            return "FIND_NODE";
        case MessageType::Ping:
            return "PING";
    }
    return "UNKNOWN";
}

Bytes encode(const Message& message) {
    pb::Message out;
    out.set_type(static_cast<pb::Message::MessageType>(message.type));
    if (!message.key.empty()) out.set_key(to_string(message.key));
    if (message.record) {
        auto* r = out.mutable_record();
        r->set_key(to_string(message.record->key));
        r->set_value(to_string(message.record->value));
        if (!message.time_received.empty()) r->set_timereceived(message.time_received);
    }
    for (const auto& p : message.closer_peers) encode_peer(p, *out.add_closerpeers());
    for (const auto& p : message.provider_peers) encode_peer(p, *out.add_providerpeers());
    return to_bytes(out.SerializeAsString());
}

Result<Message> decode(ByteSpan bytes) {
    if (bytes.size() > max_message_size) return fail(Errc::message_too_large);
    pb::Message in;
    if (!in.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        return fail(Errc::protocol_violation);
    }
    const int type = in.type();
    if (type < 0 || type > 5) return fail(Errc::protocol_violation);
    Message out;
    out.type = static_cast<MessageType>(type);
    out.key = to_bytes(in.key());
    if (in.has_record()) {
        out.record = Record(to_bytes(in.record().key()), to_bytes(in.record().value()));
        if (!is_utf8(in.record().timereceived())) return fail(Errc::protocol_violation);
        out.time_received = in.record().timereceived();
    }
    out.closer_peers = decode_peers(in.closerpeers());
    out.provider_peers = decode_peers(in.providerpeers());
    return out;
}

}  // namespace p2p::kad
