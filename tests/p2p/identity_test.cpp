/*
 * Checks keys, peer ids and signatures against fixed vectors first and against freshly made keys
 * last. A vector goes from hex text through from_hex() into decode_protobuf(), and what the key
 * encodes, signs or is named by is turned back into text and compared. Broken encodings have to
 * come back as Errc::invalid_key, not as an exception. The RSA-4096 key is read from a fixture
 * file, so the build must define VARNEL_FIXTURES_DIR.
 */
#include "p2p/core/identity.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "hex.hpp"
#include "p2p/core/peer_id.hpp"

namespace p2p {
namespace {

using test::from_hex;
using test::to_hex;

// Test vectors of the libp2p peer-ids document (protobuf-encoded keys), with the PeerIds that
// js-libp2p (Ed25519, secp256k1) and an independent SHA-256/base58 computation (ECDSA, RSA) give.
constexpr const char* ed25519_private =
    "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144b8be8f"
    "d4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
// The last 64 digits also end ed25519_private, whose 64 bytes of key data are the seed followed by
// this public key.
constexpr const char* ed25519_public =
    "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
constexpr const char* secp256k1_public =
    "08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99";
constexpr const char* ecdsa_public =
    "0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004de3d300fa36ae0e8f5d530899d83ab"
    "ab44abf3161f162a4bc901d8e6ecda020e8b6d5f8da30525e71d6851510c098e5c47c646a597fb4dcec034e9f77c"
    "409e62";

// Reading with >> stops at white space, so a newline at the end of the file does no harm. If the
// file cannot be opened the text is empty, and the decoding in the test fails.
std::string rsa4096_public() {
    std::ifstream file(std::string(VARNEL_FIXTURES_DIR) + "/p2p/rsa4096_public_key.hex");
    std::string hex;
    file >> hex;
    return hex;
}

// The fixed signatures cover exactly these bytes; changing the text makes them fail.
constexpr std::string_view message = "libp2p test message";

TEST(PublicKey, KnownVectorsGiveTheirPeerIdsAndEncodeBackByteForByte) {
    const struct {
        std::string encoded;
        KeyType type;
        const char* peer_id;
    } cases[] = {
        {ed25519_public, KeyType::Ed25519, "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"},
        {secp256k1_public, KeyType::Secp256k1,
         "16Uiu2HAmLhLvBoYaoZfaMUKuibM6ac163GwKY74c5kiSLg5KvLpY"},
        {ecdsa_public, KeyType::Ecdsa, "QmVMT29id3TUASyfZZ6k9hmNyc2nYabCo4uMSpDw4zrgDk"},
        {rsa4096_public(), KeyType::Rsa, "QmaeANgBs1DTSxWSrPPtobgQuxW8XTfsS4ydbK4rCHzqxG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer_id);
        auto key = PublicKey::decode_protobuf(from_hex(c.encoded));
        ASSERT_TRUE(key);
        EXPECT_EQ(key->type(), c.type);
        // The encoding must come back unchanged because the peer id is computed from it: one
        // differing byte would give the same key another name.
        EXPECT_EQ(to_hex(key->encode_protobuf()), c.encoded);
        // The short encodings, 36 bytes for Ed25519 and 37 for secp256k1, are carried whole inside
        // the id. The longer ECDSA and RSA ones are hashed, which is why their ids begin with Qm.
        EXPECT_EQ(key->to_peer_id().to_base58(), c.peer_id);
    }
}

TEST(PublicKey, VerifiesSignaturesOfEveryKeyType) {
    // Signatures over `message` made by js-libp2p (Ed25519) and Python's cryptography package
    // (the others) with the private keys of the peer-ids vectors and a fresh RSA-2048 key.
    const struct {
        const char* name;
        std::string key;
        const char* signature;
    } cases[] = {
        {"ed25519", ed25519_public,
         "adfeda7f68cca899fa931635f9e68deb20765e1dbe241072892ebc28cfb94e612426fa4e1c75d2ea08ac4ac8f"
         "3"
         "d39bfec51688a6d02da6518fb0d4d249a75a0a"},
        {"secp256k1", secp256k1_public,
         "3045022100b9a6bb7c6bb3a8bc4e065086072eef0a5ef01610e730ea3b9bead24e6f98fc9d02200cb3f3b912"
         "85fcf24ee5e7beaf547d8aeefbfc2a0414d299a276b8310ca805f2"},
        {"ecdsa", ecdsa_public,
         "30460221008f17dafec4027e3fcc167cead3133118a0d1e398712451e6ede7f00c7eea7042022100d4d90e0a"
         "55861d485a184233afbefdba120b3511ee79276fdab8ae0555429d1a"},
        {"rsa",
         "080012a602" +
             std::string(
                 "30820122300d06092a864886f70d01010105000382010f003082010a0282010100cc1b6448"
                 "41a336bea70efaabfc810db3f4b46e997604326ea7982ae61b41f02481cf3987175531e00a"
                 "e383455f4caa946e31afdbf64b4b77422d9242cafbdf8207592b885d5dcd310702d79ca5b7"
                 "94835befd3b6cf085f2830ba00f5fab2489da945c0c034af84567fd3d6840d405fb97b37c4"
                 "d1e55cbf8135ac322b4abaa2d47f420eaa5926e4e95dbe35c7ec5c95785b0c095b3135d101"
                 "7b8fb41d05895bc4cf51776d5965b3e245a07a69ace00526553c0e62276fbfab02c8a0a2f2"
                 "5d6f5ed9b278904a2f70d46461702b57f3c1debafc7c946208b5fb7aa67291ea06cfbafd9f"
                 "c630a08c282dd3ff6dfccb60bdb1a868f7489417b4a5db4d5f55a35268430203010001"),
         "9eb5f77efc7701bfbca0e7f4712cd09e41215852841b833ffac60fdae2f1da847964d13a94cd2162dae2a722"
         "2e18f2aeac5c66844adc26dbf5493ec55d49e0b837dae839d6463e5e1bb2f5f4db24c40e9568c66429b0b56a"
         "57ec66619e54d0835c6d57d3e00b32a45c4086597251a1b8abd179ec244559464ee72d87e57c22fb5fde1e0a"
         "89427fcdeebe794fd98b2b5f77cb1b9597aadc0850d9b180740fc2e3cfde6adbafd137322b141bbc54824583"
         "e57814d2f0b3fe0804b274b3b72d67139b78c3df07e978ace20908c0fd4a6eb9bd0b3684f66882a4ae409f51"
         "6d3e3960d7a746e3faa5cc5cdf8bf8fc25a30c080b22d3bc7f480f1f15073bf5c1c77e38"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = PublicKey::decode_protobuf(from_hex(c.key));
        ASSERT_TRUE(key);
        Bytes signature = from_hex(c.signature);
        EXPECT_TRUE(key->verify(as_bytes(message), signature));
        // One letter differs in case, which is a single bit of the message.
        EXPECT_FALSE(key->verify(as_bytes("libp2p test messagE"), signature));
        // Flips one bit in the middle and keeps the length; in the 64-byte Ed25519 signature this
        // is byte 32.
        signature[signature.size() / 2] ^= 0x01;
        EXPECT_FALSE(key->verify(as_bytes(message), signature));
        // An empty signature is an ordinary "no", not an error or an exception.
        EXPECT_FALSE(key->verify(as_bytes(message), {}));
    }
}

TEST(PublicKey, RefusesMalformedEncodings) {
    // Each row breaks a rule of its own. "Data shorter than its length" announces 0x21 = 33 bytes
    // and brings 32, whereas "ed25519 of 31 bytes" announces 0x1f = 31 and brings 31, so its
    // framing is right and just the key size is wrong.
    const struct {
        const char* why;
        std::string hex;
    } cases[] = {
        {"empty", ""},
        {"type missing", "12201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"},
        {"data missing", "0801"},
        {"unknown type 4",
         "080412201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"},
        {"data shorter than its length",
         "080112211ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"},
        {"extra field", std::string(ed25519_public) + "1801"},
        {"field twice", std::string(ed25519_public) + "0801"},
        {"ed25519 of 31 bytes",
         "0801121f1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce2"},
        {"secp256k1 x beyond the field", "0802122102" + std::string(64, 'f')},
        {"secp256k1 point of a bad form",
         "08021221057777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99"},
        {"ecdsa data that is no DER key", "080312020000"},
        {"ecdsa vector declared as rsa", "0800" + std::string(ecdsa_public).substr(4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto key = PublicKey::decode_protobuf(from_hex(c.hex));
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), Errc::invalid_key);
    }
}

TEST(Keypair, KnownPrivateKeyGivesItsPublicKeyAndSignature) {
    auto keypair = Keypair::decode_protobuf(from_hex(ed25519_private));
    ASSERT_TRUE(keypair);
    EXPECT_EQ(to_hex(keypair->public_key().encode_protobuf()), ed25519_public);
    // The private form must survive a round trip too, with the public half in its place behind the
    // seed.
    EXPECT_EQ(to_hex(keypair->encode_protobuf()), ed25519_private);
    EXPECT_EQ(keypair->peer_id().to_base58(),
              "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
    // Ed25519 signatures are deterministic: the same bytes as js-libp2p's.
    EXPECT_EQ(to_hex(keypair->sign(as_bytes(message))),
              "adfeda7f68cca899fa931635f9e68deb20765e1dbe241072892ebc28cfb94e612426fa4e1c75d2ea08ac"
              "4ac8f3d39bfec51688a6d02da6518fb0d4d249a75a0a");

    // The same 32 bytes that follow the four header bytes of ed25519_private. The public key is
    // computed from them here, which checks the half that the encoded form merely carries.
    auto from_seed = Keypair::from_ed25519_seed(
        from_hex("7e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d"));
    ASSERT_TRUE(from_seed);
    EXPECT_EQ(from_seed->public_key(), keypair->public_key());
}

TEST(Keypair, PrivateKeyForms) {
    // Drops the four header bytes, eight digits. What remains is 128 digits: 64 of seed, then 64
    // of public key.
    const std::string seed_and_public = std::string(ed25519_private).substr(8);
    const std::string public_part = seed_and_public.substr(64);
    std::string other_public = public_part;
    // The digit was '1', so this is sure to change the key while keeping its length.
    other_public[0] = '0';
    // The fourth header byte is the data length: 0x60 = 96 for seed, public key and public key
    // again, 0x40 = 64 for seed and public key, 0x20 = 32 for the seed. Wherever a public key is
    // present it must match the seed, and in the 96-byte form both copies must agree.
    const struct {
        const char* why;
        std::string hex;
        bool valid;
    } cases[] = {
        {"older 96-byte form", "08011260" + seed_and_public + public_part, true},
        {"96 bytes with two different public keys", "08011260" + seed_and_public + other_public,
         false},
        {"public key of another seed", "08011240" + seed_and_public.substr(0, 64) + other_public,
         false},
        {"seed alone", "08011220" + seed_and_public.substr(0, 64), false},
        {"not ed25519", "08021240" + seed_and_public, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto keypair = Keypair::decode_protobuf(from_hex(c.hex));
        EXPECT_EQ(keypair.has_value(), c.valid);
        // error() is asked for only when there is no value.
        if (!c.valid) {
            EXPECT_EQ(keypair.error(), Errc::invalid_key);
        }
    }
    // Two bytes instead of 32.
    EXPECT_FALSE(Keypair::from_ed25519_seed(from_hex("0102")));
}

TEST(Keypair, FreshKeysDifferSignAndRoundTrip) {
    const Keypair a = Keypair::generate_ed25519();
    const Keypair b = Keypair::generate_ed25519();
    EXPECT_NE(a.public_key(), b.public_key());
    const Bytes signature = a.sign(as_bytes(message));
    EXPECT_TRUE(a.public_key().verify(as_bytes(message), signature));
    // The signature is tied to its key: another valid key must not accept it.
    EXPECT_FALSE(b.public_key().verify(as_bytes(message), signature));

    auto restored = Keypair::decode_protobuf(a.encode_protobuf());
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->peer_id(), a.peer_id());
    // The header in front of an Ed25519 key is the same for each of them, so their ids share this
    // beginning.
    EXPECT_TRUE(a.peer_id().to_base58().starts_with("12D3KooW"));
}

}  // namespace
}  // namespace p2p
