#include "p2p/protocols/relay/wire.hpp"

#include "p2p/core/identity.hpp"
#include "p2p/core/signed_envelope.hpp"
#include "p2p/proto/circuit.pb.h"

namespace p2p::relay {
namespace {

std::string to_string(ByteSpan b) {
    return std::string(b.begin(), b.end());
}
Bytes to_bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

void encode_peer(const Peer& peer, pb::Peer& out) {
    out.set_id(to_string(peer.id.bytes()));
    for (const auto& a : peer.addrs) out.add_addrs(to_string(a.to_bytes()));
}

void encode_limit(const Limit& limit, pb::Limit& out) {
    if (limit.duration) out.set_duration(*limit.duration);
    if (limit.data) out.set_data(*limit.data);
}

std::vector<Multiaddr> decode_addrs(const google::protobuf::RepeatedPtrField<std::string>& in) {
    std::vector<Multiaddr> out;
    for (const auto& a : in) {
        if (auto addr = Multiaddr::from_bytes(as_bytes(a))) out.push_back(std::move(*addr));
    }
    return out;
}

Result<Peer> decode_peer(const pb::Peer& in) {
    auto id = PeerId::from_bytes(as_bytes(in.id()));
    if (!id) return fail(Errc::protocol_violation);
    return Peer{std::move(*id), decode_addrs(in.addrs())};
}

Limit decode_limit(const pb::Limit& in) {
    Limit out;
    if (in.has_duration()) out.duration = in.duration();
    if (in.has_data()) out.data = in.data();
    return out;
}

template <typename Pb>
Result<Pb> parse(ByteSpan bytes) {
    if (bytes.size() > max_message_size) return fail(Errc::message_too_large);
    // Parsed partially and checked after, so that a message without its required fields is
    // refused without the protobuf library logging about it.
    Pb message;
    if (!message.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())) ||
        !message.IsInitialized()) {
        return fail(Errc::protocol_violation);
    }
    return message;
}

}  // namespace

const char* to_string(Status status) {
    switch (status) {
        case Status::Ok:
            return "OK";
        case Status::ReservationRefused:
            return "RESERVATION_REFUSED";
        case Status::ResourceLimitExceeded:
            return "RESOURCE_LIMIT_EXCEEDED";
        case Status::PermissionDenied:
            return "PERMISSION_DENIED";
        case Status::ConnectionFailed:
            return "CONNECTION_FAILED";
        case Status::NoReservation:
            return "NO_RESERVATION";
        case Status::MalformedMessage:
            return "MALFORMED_MESSAGE";
        case Status::UnexpectedMessage:
            return "UNEXPECTED_MESSAGE";
    }
    return "UNKNOWN_STATUS";
}

Bytes encode(const HopMessage& message) {
    pb::HopMessage out;
    out.set_type(static_cast<pb::HopMessage::Type>(message.type));
    if (message.peer) encode_peer(*message.peer, *out.mutable_peer());
    if (message.reservation) {
        auto* r = out.mutable_reservation();
        if (message.reservation->expire) r->set_expire(*message.reservation->expire);
        for (const auto& a : message.reservation->addrs) r->add_addrs(to_string(a.to_bytes()));
        if (message.reservation->voucher) r->set_voucher(to_string(*message.reservation->voucher));
    }
    if (message.limit) encode_limit(*message.limit, *out.mutable_limit());
    if (message.status) out.set_status(static_cast<pb::Status>(*message.status));
    return to_bytes(out.SerializeAsString());
}

Bytes encode(const StopMessage& message) {
    pb::StopMessage out;
    out.set_type(static_cast<pb::StopMessage::Type>(message.type));
    if (message.peer) encode_peer(*message.peer, *out.mutable_peer());
    if (message.limit) encode_limit(*message.limit, *out.mutable_limit());
    if (message.status) out.set_status(static_cast<pb::Status>(*message.status));
    return to_bytes(out.SerializeAsString());
}

Result<HopMessage> decode_hop(ByteSpan bytes) {
    auto in = parse<pb::HopMessage>(bytes);
    if (!in) return fail(in.error());
    HopMessage out;
    out.type = static_cast<HopMessage::Type>(in->type());
    if (in->has_peer()) {
        auto peer = decode_peer(in->peer());
        if (!peer) return fail(peer.error());
        out.peer = std::move(*peer);
    }
    if (in->has_reservation()) {
        const auto& r = in->reservation();
        Reservation res;
        if (r.has_expire()) res.expire = r.expire();
        res.addrs = decode_addrs(r.addrs());
        if (r.has_voucher()) res.voucher = to_bytes(r.voucher());
        out.reservation = std::move(res);
    }
    if (in->has_limit()) out.limit = decode_limit(in->limit());
    if (in->has_status()) out.status = static_cast<Status>(in->status());
    return out;
}

Result<StopMessage> decode_stop(ByteSpan bytes) {
    auto in = parse<pb::StopMessage>(bytes);
    if (!in) return fail(in.error());
    StopMessage out;
    out.type = static_cast<StopMessage::Type>(in->type());
    if (in->has_peer()) {
        auto peer = decode_peer(in->peer());
        if (!peer) return fail(peer.error());
        out.peer = std::move(*peer);
    }
    if (in->has_limit()) out.limit = decode_limit(in->limit());
    if (in->has_status()) out.status = static_cast<Status>(in->status());
    return out;
}

Bytes seal_voucher(const Keypair& relay_key, const Voucher& voucher) {
    pb::ReservationVoucher payload;
    payload.set_relay(to_string(voucher.relay.bytes()));
    payload.set_peer(to_string(voucher.peer.bytes()));
    payload.set_expiration(voucher.expiration);
    return SignedEnvelope::seal(relay_key, voucher_domain, voucher_payload_type,
                                to_bytes(payload.SerializeAsString()))
        .encode();
}

Result<Voucher> open_voucher(ByteSpan envelope) {
    auto opened = SignedEnvelope::open(envelope, voucher_domain, voucher_payload_type);
    if (!opened) return fail(opened.error());
    pb::ReservationVoucher payload;
    if (!payload.ParsePartialFromArray(opened->payload.data(),
                                       static_cast<int>(opened->payload.size())) ||
        !payload.IsInitialized()) {
        return fail(Errc::protocol_violation);
    }
    auto relay = PeerId::from_bytes(as_bytes(payload.relay()));
    auto peer = PeerId::from_bytes(as_bytes(payload.peer()));
    if (!relay || !peer) return fail(Errc::protocol_violation);
    if (*relay != opened->public_key.to_peer_id()) return fail(Errc::invalid_key);
    return Voucher{std::move(*relay), std::move(*peer), payload.expiration()};
}

}  // namespace p2p::relay
