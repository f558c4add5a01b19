// Signed peer records: what we seal opens to the same record, and every way a record can be
// wrong (signature, signer, domain, payload type, bytes) is refused with its error.
#include "p2p/core/peer_record.hpp"

#include <gtest/gtest.h>

#include "p2p/core/signed_envelope.hpp"
#include "p2p/proto/peer_record.pb.h"

namespace p2p {
namespace {

Multiaddr addr(const char* text) {
    return *Multiaddr::parse(text);
}

Bytes payload_type() {
    return Bytes(std::begin(PeerRecord::payload_type), std::end(PeerRecord::payload_type));
}

// A record naming `named`, signed by `signer`.
Bytes record_of(const PeerId& named, const Keypair& signer, std::string_view domain, Bytes type) {
    pb::PeerRecord record;
    const Bytes id = named.bytes();
    record.set_peer_id(std::string(id.begin(), id.end()));
    record.set_seq(7);
    const std::string payload = record.SerializeAsString();
    return SignedEnvelope::seal(signer, domain, std::move(type),
                                Bytes(payload.begin(), payload.end()))
        .encode();
}

TEST(PeerRecord, SealedRecordOpensToItsPeerSeqAndAddresses) {
    const Keypair key = Keypair::generate_ed25519();
    const std::vector<Multiaddr> addresses{addr("/ip4/127.0.0.1/udp/4001/quic-v1"),
                                           addr("/ip4/10.0.0.2/tcp/4001")};
    const Bytes sealed = PeerRecord::seal(key, 1767225600123, addresses);
    auto opened = PeerRecord::open(sealed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->peer, key.peer_id());
    EXPECT_EQ(opened->seq, 1767225600123u);
    EXPECT_EQ(opened->addresses, addresses);
    // The envelope as other implementations read it: the signer's key and the record's type.
    auto envelope = SignedEnvelope::decode(sealed);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->public_key, key.public_key());
    EXPECT_EQ(envelope->payload_type, payload_type());
}

TEST(PeerRecord, RecordsThatDoNotCheckOutAreRefused) {
    const Keypair key = Keypair::generate_ed25519();
    const Keypair other = Keypair::generate_ed25519();
    Bytes tampered = PeerRecord::seal(key, 1, {addr("/ip4/127.0.0.1/udp/4001/quic-v1")});
    tampered[tampered.size() - 1] ^= 0x01;  // the signature's last byte
    const struct {
        const char* why;
        Bytes envelope;
        Errc error;
    } cases[] = {
        {"a changed signature", tampered, Errc::invalid_key},
        {"another peer's record",
         record_of(other.peer_id(), key, PeerRecord::domain, payload_type()),
         Errc::peer_id_mismatch},
        {"signed for another purpose",
         record_of(key.peer_id(), key, "libp2p-relay-rsvp", payload_type()), Errc::invalid_key},
        {"another payload type",
         record_of(key.peer_id(), key, PeerRecord::domain, Bytes{0x03, 0x02}),
         Errc::protocol_violation},
        {"no envelope at all", Bytes{0xff, 0xff, 0xff}, Errc::protocol_violation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto opened = PeerRecord::open(c.envelope);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.error);
    }
}

}  // namespace
}  // namespace p2p
