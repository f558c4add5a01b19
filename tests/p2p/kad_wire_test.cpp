/*
 * Checks the Kademlia message codec in both directions and against raw protobuf bytes. A round
 * trip shows that encode() and decode() agree with each other, while hand-written bytes and a
 * message built with the generated protobuf class tie them to the shared format. Bad input falls
 * into two groups: a malformed peer or address inside a list is skipped, whereas a broken message
 * is refused as a whole with an error code.
 */
#include "p2p/protocols/kad/wire.hpp"

#include <gtest/gtest.h>

#include "p2p/proto/kad.pb.h"

namespace p2p::kad {
namespace {

Bytes b(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

TEST(KadWire, MessageRoundTrips) {
    Message m;
    m.type = MessageType::PutValue;
    m.key = b("/varnel/key");
    m.record = Record(b("/varnel/key"), b("value"));
    // A field of the message here, but on the wire it travels inside the record.
    m.time_received = "2026-12-31T05:50:00.000Z";
    const PeerId p = PeerId::random();
    m.closer_peers.push_back(
        {p, {*Multiaddr::parse("/ip4/127.0.0.1/udp/4001/quic-v1")}, ConnectionType::Connected});
    m.provider_peers.push_back({PeerId::random(), {}, ConnectionType::NotConnected});

    auto decoded = decode(encode(m));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->type, MessageType::PutValue);
    EXPECT_EQ(decoded->key, m.key);
    ASSERT_TRUE(decoded->record);
    EXPECT_EQ(decoded->record->key, m.record->key);
    EXPECT_EQ(decoded->record->value, m.record->value);
    EXPECT_EQ(decoded->time_received, m.time_received);
    ASSERT_EQ(decoded->closer_peers.size(), 1u);
    EXPECT_EQ(decoded->closer_peers[0].id, p);
    EXPECT_EQ(decoded->closer_peers[0].addresses, m.closer_peers[0].addresses);
    EXPECT_EQ(decoded->closer_peers[0].connection, ConnectionType::Connected);
    EXPECT_EQ(decoded->provider_peers.size(), 1u);
}

// The field numbers other implementations use: type 1, key 2, record 3, closerPeers 8.
TEST(KadWire, UsesTheSharedFieldNumbers) {
    Message m;
    m.type = MessageType::FindNode;
    m.key = b("k");
    const Bytes encoded = encode(m);
    // Each tag is the field number times 8 plus the wire type: 0x08 is field 1 as a varint with
    // value 4, and 0x12 is field 2 with a length, here 1, followed by 'k'. Unset fields and empty
    // lists add no bytes.
    EXPECT_EQ(encoded, (Bytes{0x08, 0x04, 0x12, 0x01, 'k'}));

    pb::Message raw;
    raw.set_type(pb::Message::GET_VALUE);
    raw.add_closerpeers()->set_id("not a multihash");  // skipped, not fatal
    auto* good = raw.add_closerpeers();
    const PeerId p = PeerId::random();
    good->set_id(std::string(p.bytes().begin(), p.bytes().end()));
    // Only the address is dropped; the peer stays, with an empty address list.
    good->add_addrs("garbage");  // skipped
    const std::string bytes = raw.SerializeAsString();
    auto decoded = decode(as_bytes(bytes));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->type, MessageType::GetValue);
    ASSERT_EQ(decoded->closer_peers.size(), 1u);
    EXPECT_EQ(decoded->closer_peers[0].id, p);
    EXPECT_TRUE(decoded->closer_peers[0].addresses.empty());
}

TEST(KadWire, RefusesBadInput) {
    // The first input announces 5 bytes but holds 1, and 0x0f asks for wire type 7, which protobuf
    // does not define. The oversized input is all zeros, which is no valid message either, so its
    // error shows that the size is checked before the content. The bytes ed a0 80 would encode
    // U+D800, a surrogate that UTF-8 forbids.
    const struct {
        const char* what;
        Bytes bytes;
        Errc error;
    } cases[] = {
        {"truncated field", Bytes{0x12, 0x05, 'a'}, Errc::protocol_violation},
        {"unknown type", Bytes{0x08, 0x09}, Errc::protocol_violation},
        {"invalid wire type", Bytes{0x0f}, Errc::protocol_violation},
        {"oversized", Bytes(max_message_size + 1, 0), Errc::message_too_large},
        // PUT_VALUE whose record's timeReceived (field 5 of field 3) is not UTF-8
        {"timeReceived not UTF-8", Bytes{0x1a, 0x03, 0x2a, 0x01, 0xff}, Errc::protocol_violation},
        {"timeReceived a surrogate", Bytes{0x1a, 0x05, 0x2a, 0x03, 0xed, 0xa0, 0x80},
         Errc::protocol_violation},
    };
    for (const auto& c : cases) {
        // The refusal is ours to report: nothing reaches standard error from the decoder.
        ::testing::internal::CaptureStderr();
        auto r = decode(c.bytes);
        // The capture has to end before the fatal assertion below, which could leave the test with
        // standard error still redirected.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.what;
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
    }
    // A well-formed text is taken.
    const auto taken = decode(Bytes{0x1a, 0x04, 0x2a, 0x02, 0xc3, 0xa9});
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->time_received, "\xc3\xa9");
}

}  // namespace
}  // namespace p2p::kad
