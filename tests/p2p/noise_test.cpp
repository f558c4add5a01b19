// Noise: the XX pattern against a published test vector, the libp2p handshake between our
// initiator and our responder, and every way a remote can make a handshake fail.
#include "transport/noise/handshake.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"
#include "p2p/proto/noise.pb.h"
#include "transport/noise/error.hpp"

namespace p2p::noise {
namespace {

using test::from_hex;
using test::to_hex;

// The hex text must decode to exactly the length of a Key, 64 digits for 32 bytes, because the
// copy takes its length from the decoded text.
Key key_from_hex(std::string_view hex) {
    const Bytes bytes = from_hex(hex);
    Key key;
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

// Only the private half is given; from_private supplies the matching public half. The result is
// dereferenced at once, so the text must be a usable private key.
DhKeypair dh_from_hex(std::string_view hex) {
    return *DhKeypair::from_private(key_from_hex(hex));
}

// The Noise_XX_25519_ChaChaPoly_SHA256 vector of cacophony (the Haskell Noise implementation's
// published vectors): three handshake messages, the handshake hash, three transport messages.
TEST(NoiseXx, MatchesThePublishedVector) {
    // Both sides mix the prologue into their handshake hash without sending it. With two different
    // prologues message 1 would still be read, but the first decryption, in message 2, would fail.
    const Bytes prologue = from_hex("4a6f686e2047616c74");
    // The static key comes first and the ephemeral key second. Fixing the ephemeral key as well is
    // what makes the ciphertexts reproducible.
    XxHandshake initiator(
        Role::Initiator,
        dh_from_hex("e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1"),
        dh_from_hex("893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a"), prologue);
    XxHandshake responder(
        Role::Responder,
        dh_from_hex("4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893"),
        dh_from_hex("bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b"), prologue);
    struct Message {
        const char* payload;
        const char* ciphertext;
    };
    // Entries 0 to 2 are handshake messages and 3 to 5 transport messages. Message 1 has no key
    // yet, so its 16-byte payload follows the 32-byte ephemeral key in clear, 48 bytes in all.
    // Message 2 takes 32 + 48 + 15 + 16 = 111 bytes, message 3 takes 48 + 11 + 16 = 75.
    const Message messages[] = {
        {"4c756477696720766f6e204d69736573",
         "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79444c756477696720766f6e204d6"
         "9736573"},
        {"4d757272617920526f746862617264",
         "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f14480884381cbad1f276e038c48378ffce"
         "2b65285e08d"
         "6b68aaa3629a5a8639392490e5b9bd5269c2f1e4f488ed8831161f19b7815528f8982ffe09be9b5c412f8a0db"
         "50f8814c719"
         "4e83f23dbd8d162c9326ad"},
        {"462e20412e20486179656b",
         "c7195ffacac1307ff99046f219750fc47693e23c3cb08b89c2af808b444850a80ae475b9df0f169ae80a89be0"
         "865b57f58c9"
         "fea0d4ec82a286427402f113e4b6ae769a1d95941d49b25030"},
        {"4361726c204d656e676572", "96763ed773f8e47bb3712f0e29b3060ffc956ffc146cee53d5e1df"},
        {"4a65616e2d426170746973746520536179",
         "3e40f15f6f3a46ae446b253bf8b1d9ffb6ed9b174d272328ff91a7e2e5c79c07f5"},
        {"457567656e2042f6686d20766f6e2042617765726b",
         "eb3f3515110702e047a6c9da4478b6ead94873c11c0f2d710ddb3f09fce024b3a58502ae3f"},
    };
    for (int i = 0; i < 3; ++i) {
        // XX alternates strictly: the initiator writes messages 0 and 2, the responder message 1.
        // Each side has to read the other's message before its own next one, since both derive
        // their keys from everything exchanged so far.
        XxHandshake& writer = i % 2 == 0 ? initiator : responder;
        XxHandshake& reader = i % 2 == 0 ? responder : initiator;
        auto sent = writer.write_message(from_hex(messages[i].payload));
        ASSERT_TRUE(sent) << i;
        EXPECT_EQ(to_hex(*sent), messages[i].ciphertext) << "handshake message " << i;
        auto read = reader.read_message(*sent);
        ASSERT_TRUE(read) << i;
        EXPECT_EQ(to_hex(*read), messages[i].payload);
    }
    // split() below needs both sides to be through all three messages.
    ASSERT_TRUE(initiator.finished() && responder.finished());
    // The hash covers the prologue and every handshake message, so equal hashes mean that both
    // sides saw the same exchange.
    EXPECT_EQ(to_hex(initiator.handshake_hash()),
              "c8e5f64e846193be2a834104c2a009868d6c9f3bd3c186299888b488b2f1f58e");
    EXPECT_EQ(initiator.handshake_hash(), responder.handshake_hash());

    // Index 0 holds the initiator's keys and index 1 the responder's; the index arithmetic in the
    // loop depends on this order.
    TransportKeys keys[] = {initiator.split(), responder.split()};
    for (int i = 3; i < 6; ++i) {
        // The alternation goes on after message 3, so the responder writes first: i = 3 picks
        // keys[1] as writer and keys[0] as reader, i = 4 the reverse. The responder writes again
        // at i = 5, which also checks that its nonce has advanced.
        TransportKeys& writer = keys[i % 2];
        TransportKeys& reader = keys[1 - i % 2];
        const Bytes payload = from_hex(messages[i].payload);
        // The tag is appended to the text, so the 11-byte payload of entry 3 becomes 27 bytes.
        Bytes ciphertext(payload.size() + tag_size);
        writer.send.encrypt_with_ad({}, payload, ciphertext.data());
        EXPECT_EQ(to_hex(ciphertext), messages[i].ciphertext) << "transport message " << i;
        Bytes plaintext(payload.size());
        ASSERT_TRUE(reader.receive.decrypt_with_ad({}, ciphertext, plaintext.data()));
        EXPECT_EQ(plaintext, payload);
    }
}

// Fixed identities and keys, so a failing run can be replayed exactly.
struct Peer {
    // Must be declared before `config`: members are initialised in declaration order, and the
    // config is built from the identity.
    Keypair identity;
    std::shared_ptr<const Config> config;

    // The identity seed is 32 copies of the byte, while the Noise static key has the byte, then 1,
    // then zeros. They are separate keys, tied together only by the signature in the payload.
    explicit Peer(std::uint8_t seed_byte)
        : identity(*Keypair::from_ed25519_seed(Bytes(32, seed_byte))),
          config(Config::with_static_key(identity, *DhKeypair::from_private(Key{seed_byte, 1}))) {}
};

struct Transcript {
    Bytes message1, message2, message3;
    std::optional<Outcome> initiator, responder;
};

// Runs our initiator against our responder with fixed ephemeral keys.
Transcript run_handshake(const Peer& a, const Peer& b) {
    // The initiator names the peer it expects. The responder gets no PeerId, because a listener
    // learns who is calling only from message 3.
    auto initiator = Handshake::create(a.config, Role::Initiator, b.identity.peer_id(),
                                       DhKeypair::from_private(Key{0xe1}));
    auto responder =
        Handshake::create(b.config, Role::Responder, {}, DhKeypair::from_private(Key{0xe2}));
    Transcript t;
    auto s1 = initiator->start();
    t.message1 = *s1->send;
    auto s2 = responder->receive(t.message1);
    // The responder can't be done here: the initiator's static key and identity are still to come
    // in message 3.
    EXPECT_TRUE(s2 && s2->send && !s2->done);
    t.message2 = *s2->send;
    auto s3 = initiator->receive(t.message2);
    // The initiator is done in the same step that produces message 3. A caller must therefore send
    // the bytes even when `done` is set, or the responder never finishes.
    EXPECT_TRUE(s3 && s3->send && s3->done);
    t.message3 = *s3->send;
    auto s4 = responder->receive(t.message3);
    EXPECT_TRUE(s4 && !s4->send && s4->done);
    // The outcomes are taken only after both sides have reported done.
    t.initiator.emplace(initiator->outcome());
    t.responder.emplace(responder->outcome());
    return t;
}

TEST(NoiseHandshake, InitiatorAndResponderAuthenticateEachOther) {
    const Peer a(1), b(2);
    Transcript t = run_handshake(a, b);
    // These are references, not copies, because each encryption or decryption moves the nonce kept
    // in the keys.
    Outcome& ra = *t.initiator;
    Outcome& rb = *t.responder;
    EXPECT_EQ(ra.remote_peer, b.identity.peer_id());
    EXPECT_EQ(rb.remote_peer, a.identity.peer_id());
    EXPECT_EQ(rb.remote_key, a.identity.public_key());

    // Message 1 is the bare ephemeral key; 2 and 3 carry the encrypted static key and payload.
    EXPECT_EQ(t.message1.size(), 32u);
    // The 48 is the 32-byte static key with its 16-byte tag, and the last 16 is the payload's tag.
    // Message 3 lacks the leading 32 because the initiator already sent its ephemeral key in
    // message 1.
    EXPECT_EQ(t.message2.size(), 32u + 48u + b.config->payload().size() + 16u);
    EXPECT_EQ(t.message3.size(), 48u + a.config->payload().size() + 16u);

    // The same keys give the same transcript, byte for byte.
    const Transcript again = run_handshake(a, b);
    // Both runs use the same configs and fixed ephemeral keys, but fresh Handshake objects, so any
    // other randomness would show up as a difference here.
    EXPECT_EQ(to_hex(again.message2), to_hex(t.message2));
    EXPECT_EQ(to_hex(again.message3), to_hex(t.message3));

    // The payload is the libp2p NoiseHandshakePayload: identity key and its signature over
    // the static key.
    proto::NoiseHandshakePayload payload;
    ASSERT_TRUE(payload.ParseFromString(
        std::string(a.config->payload().begin(), a.config->payload().end())));
    const Bytes key(payload.identity_key().begin(), payload.identity_key().end());
    EXPECT_EQ(key, a.identity.public_key().encode_protobuf());
    // The signed text is the fixed prefix followed by the raw static public key. It binds the
    // identity to this one Noise key, so the payload is of no use with another static key.
    Bytes signed_text(static_key_signing_prefix.begin(), static_key_signing_prefix.end());
    signed_text.insert(signed_text.end(), a.config->static_key().public_key.begin(),
                       a.config->static_key().public_key.end());
    EXPECT_TRUE(a.identity.public_key().verify(
        signed_text, Bytes(payload.identity_sig().begin(), payload.identity_sig().end())));

    // Both directions of the transport keys fit together, with advancing nonces.
    for (int round = 0; round < 3; ++round) {
        const Bytes text = {'h', 'i', static_cast<std::uint8_t>(round)};
        Bytes sealed(text.size() + tag_size), opened(text.size());
        ra.keys.send.encrypt_with_ad({}, text, sealed.data());
        ASSERT_TRUE(rb.keys.receive.decrypt_with_ad({}, sealed, opened.data()));
        EXPECT_EQ(opened, text);
        rb.keys.send.encrypt_with_ad({}, text, sealed.data());
        ASSERT_TRUE(ra.keys.receive.decrypt_with_ad({}, sealed, opened.data()));
    }
    // A replayed message fails: its nonce has passed.
    const Bytes text = {'x'};
    Bytes sealed(1 + tag_size), opened(1);
    // Nonces are not sent; each side counts its own. After the three rounds this message has nonce
    // 3, so the first decryption succeeds and the second one tries nonce 4, for which the tag does
    // not match.
    ra.keys.send.encrypt_with_ad({}, text, sealed.data());
    ASSERT_TRUE(rb.keys.receive.decrypt_with_ad({}, sealed, opened.data()));
    EXPECT_FALSE(rb.keys.receive.decrypt_with_ad({}, sealed, opened.data()));
}

// A remote speaking XX by hand, so its payload can be anything.
struct RawRemote {
    // Declared before `xx`, whose constructor reads it. It stays accessible because the test
    // payloads have to sign its public half.
    DhKeypair static_key = *DhKeypair::from_private(Key{9, 9});
    XxHandshake xx;
    // The prologue is empty, and the honest cases below pass only if Handshake uses an empty one
    // too.
    explicit RawRemote(Role role) : xx(role, static_key, *DhKeypair::from_private(Key{8, 8}), {}) {}
};

// Builds the payload as an honest peer would, signing the prefix and `static_key`, and then
// damages the parts asked for. Passing a static key other than the one used in the handshake gives
// a valid signature over the wrong key.
Bytes payload_bytes(const Keypair& identity, const Key& static_key, bool corrupt_signature = false,
                    bool corrupt_key = false) {
    Bytes text(static_key_signing_prefix.begin(), static_key_signing_prefix.end());
    text.insert(text.end(), static_key.begin(), static_key.end());
    Bytes signature = identity.sign(text);
    // One changed bit keeps the signature's length, so it is the verification that must fail and
    // not the decoding.
    if (corrupt_signature) signature[5] ^= 1;
    Bytes key = identity.public_key().encode_protobuf();
    // An encoded Ed25519 key has 36 bytes: a 4-byte header and the key. Three bytes end in the
    // middle of that header.
    if (corrupt_key) key.resize(3);
    proto::NoiseHandshakePayload payload;
    payload.set_identity_key(key.data(), key.size());
    payload.set_identity_sig(signature.data(), signature.size());
    const std::string encoded = payload.SerializeAsString();
    return Bytes(encoded.begin(), encoded.end());
}

// Works on its own copy. `at` must lie inside the message; the XOR guarantees that the byte really
// changes.
Bytes flip(Bytes message, std::size_t at) {
    message[at] ^= 1;
    return message;
}

// What the remote puts into its handshake message 2 (we dial) and how our side must react.
TEST(NoiseHandshake, RefusesBadResponderMessages) {
    const Peer local(1);
    const Keypair remote_identity = *Keypair::from_ed25519_seed(Bytes(32, 7));
    struct Case {
        const char* name;
        std::function<Bytes(RawRemote&)> message2;  // the remote's answer to our message 1
        std::error_code expected;
        // When empty, any proven identity is accepted, so only the last case can fail on the
        // PeerId.
        std::optional<PeerId> dialled;
    };
    auto honest = [&](RawRemote& r) {
        return *r.xx.write_message(payload_bytes(remote_identity, r.static_key.public_key));
    };
    // Message 2 holds the ephemeral key in bytes 0 to 31, the encrypted static key with its tag in
    // 32 to 79, and then the encrypted payload. Flipping byte 40 therefore damages the static key.
    // Each case leaves everything checked earlier intact, so that the expected error is the first
    // one met.
    const Case cases[] = {
        {"empty message", [](RawRemote&) { return Bytes{}; }, Error::message_size, {}},
        {"one byte short of the smallest message 2",
         [&](RawRemote& r) {
             Bytes m = honest(r);
             // The smallest message 2 has an empty payload and still its tag: 32 + 48 + 16 = 96
             // bytes. This leaves 95.
             m.resize(32 + 48 + 15);
             return m;
         },
         Error::message_size,
         {}},
        {"tampered encrypted static key",
         [&](RawRemote& r) { return flip(honest(r), 40); },
         Error::decrypt_failed,
         {}},
        {"tampered payload",
         [&](RawRemote& r) {
             Bytes m = honest(r);
             // The last 16 bytes are the tag, so this hits the payload's ciphertext, four bytes
             // before the tag.
             return flip(m, m.size() - 20);
         },
         Error::decrypt_failed,
         {}},
        {"low-order ephemeral key",
         [&](RawRemote& r) {
             Bytes m = honest(r);
             // With this point X25519 yields an all-zero secret whatever the private key. The
             // exchange of ephemeral keys comes before the first decryption, hence a key error and
             // not decrypt_failed.
             std::fill_n(m.begin(), 32, 0);
             return m;
         },
         Error::invalid_dh_key,
         {}},
        {"payload that is no protobuf",
         [](RawRemote& r) {
             // These bytes are encrypted correctly and so reach the parser. Each has its
             // continuation bit set, so the first varint never ends.
             return *r.xx.write_message(Bytes{0xff, 0xff, 0xff});
         },
         Error::invalid_payload,
         {}},
        {"identity key that cannot be decoded",
         [&](RawRemote& r) {
             return *r.xx.write_message(
                 payload_bytes(remote_identity, r.static_key.public_key, false, true));
         },
         Error::invalid_identity_key,
         {}},
        {"signature that does not verify",
         [&](RawRemote& r) {
             return *r.xx.write_message(
                 payload_bytes(remote_identity, r.static_key.public_key, true));
         },
         Error::invalid_signature,
         {}},
        {"signature over another static key",
         [&](RawRemote& r) { return *r.xx.write_message(payload_bytes(remote_identity, Key{1})); },
         Error::invalid_signature,
         {}},
        {"an honest peer, but not the one dialled", honest, Errc::peer_id_mismatch,
         PeerId::random()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ours = Handshake::create(local.config, Role::Initiator, c.dialled);
        RawRemote remote(Role::Responder);
        // The remote has to read our message 1 first; without our ephemeral key it could not
        // encrypt message 2.
        ASSERT_TRUE(remote.xx.read_message(*ours->start()->send));
        auto step = ours->receive(c.message2(remote));
        ASSERT_FALSE(step);
        EXPECT_EQ(step.error(), c.expected) << step.error().message();
    }
    // The honest remote, dialled by its PeerId, passes.
    auto ours = Handshake::create(local.config, Role::Initiator, remote_identity.peer_id());
    RawRemote remote(Role::Responder);
    ASSERT_TRUE(remote.xx.read_message(*ours->start()->send));
    auto step = ours->receive(honest(remote));
    ASSERT_TRUE(step) << step.error().message();
    EXPECT_TRUE(step->done);
    // Our side is already done, yet message 3 must still decrypt at the remote.
    ASSERT_TRUE(remote.xx.read_message(*step->send));
    EXPECT_EQ(ours->outcome().remote_peer, remote_identity.peer_id());
}

// The initiator's side: message 1 and message 3 as the listener receives them.
TEST(NoiseHandshake, RefusesBadInitiatorMessages) {
    const Peer local(2);
    const Keypair remote_identity = *Keypair::from_ed25519_seed(Bytes(32, 7));
    {
        auto ours = Handshake::create(local.config, Role::Responder);
        // Message 1 needs at least the 32-byte ephemeral key; this is one byte less.
        auto step = ours->receive(Bytes(31, 1));
        ASSERT_FALSE(step);
        EXPECT_EQ(step.error(), Error::message_size);
    }
    struct Case {
        const char* name;
        std::function<Bytes(RawRemote&)> message3;
        // A default error_code, as in the last case, means that the handshake must succeed.
        std::error_code expected;
    };
    auto honest = [&](RawRemote& r) {
        return *r.xx.write_message(payload_bytes(remote_identity, r.static_key.public_key));
    };
    // Message 3 starts with the 48-byte encrypted static key, so byte 3 lies inside it and the
    // last byte belongs to the payload's tag. The shortest valid length is 48 + 16 = 64, and the
    // first case sends 63.
    const Case cases[] = {
        {"too short for the encrypted static key", [](RawRemote&) { return Bytes(48 + 15, 0); },
         Error::message_size},
        {"tampered static key", [&](RawRemote& r) { return flip(honest(r), 3); },
         Error::decrypt_failed},
        {"tampered payload",
         [&](RawRemote& r) {
             Bytes m = honest(r);
             return flip(m, m.size() - 1);
         },
         Error::decrypt_failed},
        {"bad signature",
         [&](RawRemote& r) {
             return *r.xx.write_message(
                 payload_bytes(remote_identity, r.static_key.public_key, true));
         },
         Error::invalid_signature},
        {"honest", honest, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ours = Handshake::create(local.config, Role::Responder);
        RawRemote remote(Role::Initiator);
        auto answer = ours->receive(*remote.xx.write_message({}));
        ASSERT_TRUE(answer && answer->send);
        // The remote can write message 3 only after reading message 2, which brings our ephemeral
        // and static keys.
        ASSERT_TRUE(remote.xx.read_message(*answer->send));
        auto step = ours->receive(c.message3(remote));
        // An error_code is true when it holds an error, so the honest case takes the other branch.
        if (c.expected) {
            ASSERT_FALSE(step);
            EXPECT_EQ(step.error(), c.expected) << step.error().message();
        } else {
            ASSERT_TRUE(step) << step.error().message();
            EXPECT_TRUE(step->done);
            EXPECT_EQ(ours->outcome().remote_peer, remote_identity.peer_id());
        }
    }
}

}  // namespace
}  // namespace p2p::noise
