/*
 * Checks the relay's message format and its vouchers at the level of bytes. Hop and stop messages
 * are encoded and decoded again, compared with fixed bytes, and fed in broken forms to see which
 * error comes back. Vouchers are sealed with a key pair into a signed envelope, and opening one
 * checks both the signature and that the signer is the relay it names.
 */
#include "p2p/protocols/relay/wire.hpp"

#include <gtest/gtest.h>

#include "p2p/core/identity.hpp"
#include "p2p/core/signed_envelope.hpp"
#include "p2p/proto/circuit.pb.h"

namespace p2p::relay {
namespace {

TEST(RelayWire, HopAndStopMessagesRoundTrip) {
    const PeerId peer = PeerId::random();
    const Multiaddr a = *Multiaddr::parse("/ip4/127.0.0.1/udp/4001/quic-v1");
    HopMessage hop;
    hop.type = HopMessage::Type::Status;
    hop.status = Status::Ok;
    // The voucher is passed through as opaque bytes: 1, 2, 3 is no sealed voucher, yet the message
    // decodes.
    hop.reservation = Reservation{1767225600, {a}, Bytes{1, 2, 3}};
    hop.limit = Limit{120, 131072};
    auto h = decode_hop(encode(hop));
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->type, HopMessage::Type::Status);
    EXPECT_EQ(h->status, Status::Ok);
    ASSERT_TRUE(h->reservation);
    EXPECT_EQ(h->reservation->expire, 1767225600u);
    EXPECT_EQ(h->reservation->addrs, std::vector<Multiaddr>{a});
    EXPECT_EQ(h->reservation->voucher, (Bytes{1, 2, 3}));
    EXPECT_EQ(h->limit, (Limit{120, 131072}));

    StopMessage stop;
    stop.type = StopMessage::Type::Connect;
    stop.peer = Peer{peer, {}};
    stop.limit = Limit{120, 131072};
    auto s = decode_stop(encode(stop));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->type, StopMessage::Type::Connect);
    ASSERT_TRUE(s->peer);
    EXPECT_EQ(s->peer->id, peer);
    // A field that was not set stays absent after decoding and does not turn into a default
    // status.
    EXPECT_FALSE(s->status);
}

// Field numbers as other implementations use them: type 1, status 5 (hop) and 4 (stop).
TEST(RelayWire, UsesTheSharedFieldNumbers) {
    HopMessage hop;
    hop.type = HopMessage::Type::Status;
    hop.status = Status::NoReservation;
    // A tag is the field number times 8 plus the wire type, so 0x08 is field 1 and 0x28 is field
    // 5. The status is a varint: 0xcc 0x01 gives 76 + 128 = 204.
    EXPECT_EQ(encode(hop), (Bytes{0x08, 0x02, 0x28, 0xcc, 0x01}));
    StopMessage stop;
    stop.type = StopMessage::Type::Status;
    stop.status = Status::Ok;
    // 0x20 is field 4 and 0x64 is 100. Status is type 1 here but type 2 in a hop message.
    EXPECT_EQ(encode(stop), (Bytes{0x08, 0x01, 0x20, 0x64}));
}

TEST(RelayWire, RefusesMalformedMessages) {
    pb::HopMessage no_id;
    no_id.set_type(pb::HopMessage::CONNECT);
    no_id.mutable_peer()->set_id("xyz");  // not a multihash
    const std::string bad_peer = no_id.SerializeAsString();
    // The truncated case announces 9 bytes for field 2 and carries one. The oversized case is one
    // byte over the maximum and must report its size, not its content.
    const struct {
        const char* what;
        Bytes bytes;
        Errc error;
    } cases[] = {
        {"no type", Bytes{0x28, 0x64}, Errc::protocol_violation},
        {"unknown type", Bytes{0x08, 0x07}, Errc::protocol_violation},
        {"truncated", Bytes{0x08, 0x01, 0x12, 0x09, 0x0a}, Errc::protocol_violation},
        {"bad peer id", Bytes(bad_peer.begin(), bad_peer.end()), Errc::protocol_violation},
        {"oversized", Bytes(max_message_size + 1, 0), Errc::message_too_large},
    };
    for (const auto& c : cases) {
        auto h = decode_hop(c.bytes);
        ASSERT_FALSE(h) << c.what;
        EXPECT_EQ(h.error(), c.error) << c.what;
    }
    EXPECT_FALSE(decode_stop(Bytes{0x20, 0x64}));  // a stop message needs its type too
}

TEST(RelayVoucher, SealedByTheRelayAndCheckedOnOpening) {
    const Keypair relay = Keypair::generate_ed25519();
    const Voucher v{relay.peer_id(), PeerId::random(), 1767225600};
    const Bytes sealed = seal_voucher(relay, v);
    auto opened = open_voucher(sealed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, v);

    // The envelope carries the relay's key, the voucher type and a signature that breaks when
    // a byte of the payload changes or another domain is used.
    auto envelope = SignedEnvelope::decode(sealed);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->public_key, relay.public_key());
    EXPECT_EQ(envelope->payload_type, voucher_payload_type);
    EXPECT_TRUE(envelope->verify(voucher_domain));
    EXPECT_FALSE(envelope->verify("libp2p-routing-state"));
    SignedEnvelope tampered = *envelope;
    // Flips one bit and keeps the old signature, so the envelope still decodes but no longer
    // verifies.
    tampered.payload.back() ^= 1;
    auto t = open_voucher(tampered.encode());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), Errc::invalid_key);

    // A voucher naming another relay than its signer is refused.
    const Voucher forged{PeerId::random(), v.peer, v.expiration};
    auto f = open_voucher(seal_voucher(relay, forged));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), Errc::invalid_key);
}

}  // namespace
}  // namespace p2p::relay
