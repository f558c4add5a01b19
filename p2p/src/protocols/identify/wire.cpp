/*
 * Converts between Info or Message and the protobuf encoding, and moves that encoding over a
 * stream as one length-prefixed frame. Decoding yields a Message whose fields may be absent, since
 * a push may hold part of the description; complete builds a first Info from it and merge lays
 * later ones over what is known. Checking the key's owner and the record's signature is left to
 * the caller.
 */
#include "p2p/protocols/identify/wire.hpp"

#include "p2p/core/frame_io.hpp"
#include "p2p/proto/identify.pb.h"

namespace p2p::identify {
namespace {

std::string as_string(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

ByteSpan as_span(const std::string& text) {
    return as_bytes(text);
}

}  // namespace

Bytes encode(const Info& info) {
    pb::Identify message;
    message.set_protocolversion(info.protocol_version);
    message.set_agentversion(info.agent_version);
    message.set_publickey(as_string(info.public_key.encode_protobuf()));
    for (const auto& p : info.protocols) message.add_protocols(p);
    if (info.observed_addr) message.set_observedaddr(as_string(info.observed_addr->to_bytes()));
    // The record goes in before the listen addresses and so has first claim on the space. If it
    // takes the message past max_sent_size it is left out whole, since a shortened record could
    // not be verified.
    if (info.signed_peer_record) {
        message.set_signedpeerrecord(as_string(*info.signed_peer_record));
        if (message.ByteSizeLong() > max_sent_size) message.clear_signedpeerrecord();
    }
    for (const auto& a : info.listen_addrs) {
        message.add_listenaddrs(as_string(a.to_bytes()));
        // The size is known only once the address is in, so the one that crosses the limit is
        // taken out again and the rest are not tried. Addresses therefore go out in list order,
        // and the later ones are lost first.
        if (message.ByteSizeLong() > max_sent_size) {
            message.mutable_listenaddrs()->RemoveLast();
            break;
        }
    }
    const std::string out = message.SerializeAsString();
    return Bytes(out.begin(), out.end());
}

// An unparsable message or a bad public key fails the whole decode, while an address that does not
// parse is skipped and the others are kept.
Result<Message> decode(ByteSpan bytes) {
    pb::Identify message;
    if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
        return fail(Errc::protocol_violation);
    Message out;
    if (message.has_publickey()) {
        auto key = PublicKey::decode_protobuf(as_span(message.publickey()));
        if (!key) return fail(Errc::invalid_key);
        out.public_key = std::move(*key);
    }
    if (message.has_protocolversion()) out.protocol_version = message.protocolversion();
    if (message.has_agentversion()) out.agent_version = message.agentversion();
    for (const auto& a : message.listenaddrs()) {
        if (auto address = Multiaddr::from_bytes(as_span(a))) out.listen_addrs.push_back(*address);
    }
    for (const auto& p : message.protocols()) out.protocols.push_back(p);
    if (message.has_observedaddr()) {
        if (auto address = Multiaddr::from_bytes(as_span(message.observedaddr())))
            out.observed_addr = *address;
    }
    if (message.has_signedpeerrecord()) {
        const std::string& record = message.signedpeerrecord();
        out.signed_peer_record = Bytes(record.begin(), record.end());
    }
    return out;
}

Info merge(Info base, Message message) {
    if (message.public_key) base.public_key = std::move(*message.public_key);
    if (message.protocol_version) base.protocol_version = std::move(*message.protocol_version);
    if (message.agent_version) base.agent_version = std::move(*message.agent_version);
    // New addresses without a record also discard the old record. If it stayed, the receiver's
    // next check would put the record's older addresses back over the new ones.
    if (message.signed_peer_record) {
        base.signed_peer_record = std::move(message.signed_peer_record);
    } else if (!message.listen_addrs.empty()) {
        base.signed_peer_record.reset();
    }
    base.certified_addrs = false;  // the receiver checks the record again
    // A repeated protobuf field cannot tell "empty" from "not sent", so an empty list keeps the
    // known values. A remote cannot clear its addresses or protocols this way, only replace them.
    if (!message.listen_addrs.empty()) base.listen_addrs = std::move(message.listen_addrs);
    if (!message.protocols.empty()) base.protocols = std::move(message.protocols);
    if (message.observed_addr) base.observed_addr = std::move(message.observed_addr);
    return base;
}

Result<Info> complete(Message message) {
    if (!message.public_key) return fail(Errc::invalid_key);
    // The key is copied, not moved, because merge reads it from the message again.
    Info info{*message.public_key, {}, {}, {}, {}, {}};
    return merge(std::move(info), std::move(message));
}

asio::awaitable<Result<void>> send(Stream& stream, const Info& info) {
    const Bytes payload = encode(info);
    if (auto w = co_await write_frame(stream, payload); !w) co_return fail(w.error());
    // Closing our side gives the receiver the end of stream it waits for after the frame, and a
    // failed close counts as a failed send.
    co_return co_await stream.close();
}

asio::awaitable<Result<Message>> receive(Stream& stream) {
    auto frame = co_await read_frame(stream, max_received_size);
    if (!frame) co_return fail(frame.error());
    // The sender closes its side after the message. Waiting for that end lets its close
    // complete; dropping the stream before would reset it and fail the sender's side. The
    // message stands whatever the end brings.
    std::uint8_t end = 0;
    (void)co_await stream.read_some(MutableByteSpan(&end, 1));
    co_return decode(*frame);
}

}  // namespace p2p::identify
