/*
 * Checks how peer identities are turned into text and bytes and back. It starts with the base58
 * and base32 codecs, on which the two text forms of a PeerId rest. Known identities are then
 * parsed from either form and compared, and malformed texts and multihashes must all give the same
 * error. The last tests cover getting a public key back out of an id and using ids as container
 * keys.
 */
#include "p2p/core/peer_id.hpp"

#include <gtest/gtest.h>

#include <map>
#include <unordered_set>

#include "hex.hpp"
#include "p2p/core/identity.hpp"
#include "p2p/core/multibase.hpp"

namespace p2p {
namespace {

using test::from_hex;
using test::to_hex;

TEST(Multibase, Base58AndBase32KnownTexts) {
    const struct {
        const char* hex;
        const char* base58;
        const char* base32;
    } cases[] = {
        {"", "", ""},
        {"00", "1", "aa"},
        {"0000ff", "115Q", "aaap6"},
        {"666f6f626172", "t1Zv2yaZ", "mzxw6ytboi"},  // "foobar" (RFC 4648: MZXW6YTBOI)
        {"61", "2g", "me"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const Bytes bytes = from_hex(c.hex);
        // Each leading zero byte becomes a '1' in base58. For 0000ff that gives "11", and 255 = 4
        // * 58 + 23 gives the digits '5' and 'Q'.
        EXPECT_EQ(base58_encode(bytes), c.base58);
        EXPECT_EQ(base32_encode(bytes), c.base32);
        EXPECT_EQ(base58_decode(c.base58), bytes);
        EXPECT_EQ(base32_decode(c.base32), bytes);
    }
    EXPECT_FALSE(base58_decode("0OIl"));                 // not in the alphabet
    // 'z' is a valid digit, so only the length can be the reason for refusal.
    EXPECT_FALSE(base58_decode(std::string(300, 'z')));  // too long to decode cheaply
    EXPECT_FALSE(base32_decode("MZXW"));                 // upper case
    // 'm' is 01100 and 'f' is 00101: eight bits make the byte 61 and 01 is left over. In "me" the
    // leftover bits are 00.
    EXPECT_FALSE(base32_decode("mf"));                   // trailing bits not zero
    EXPECT_FALSE(base32_decode("m"));                    // a digit that holds no whole byte
}

TEST(PeerId, TextFormsOfTheSameIdentity) {
    // Two identities, each given once in base58 and once as a CID; both spellings must lead to the
    // same base58 text.
    const struct {
        const char* text;
        const char* base58;
    } cases[] = {
        {"12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",
         "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA"},
        {"bafzaajaiaejcal72gwuz2or47oyxxn6b3rkwdmmkrxgkjxzy3rqt5kczyn7lcm3l",
         "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA"},
        {"QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",
         "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"},
        {"bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe",
         "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto id = PeerId::parse(c.text);
        ASSERT_TRUE(id);
        EXPECT_EQ(id->to_base58(), c.base58);
        auto again = PeerId::parse(id->to_cid());
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *id);
    }
    // The round trip above would accept any form that parse() understands, so the exact CID text
    // is checked here.
    EXPECT_EQ(PeerId::parse("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA")->to_cid(),
              "bafzaajaiaejcal72gwuz2or47oyxxn6b3rkwdmmkrxgkjxzy3rqt5kczyn7lcm3l");
}

TEST(PeerId, RefusesWhatIsNoPeerId) {
    const char* texts[] = {
        "",
        "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5S",    // one character short
        "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SAA",  // one too many
        "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5",
        "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5S0",         // '0' is not base58
        "bafybeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe",  // dag-pb codec, not
                                                                        // libp2p-key
        "example.com",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        auto id = PeerId::parse(text);
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error(), Errc::invalid_key);
    }
    // A multihash starts with a function code and a digest length. 1220 announces 32 bytes, and
    // the digests here have 1 and 33. 1114 announces 20 and has 20, so it is refused for its
    // function alone. 0024 announces 36 bytes but only 35 follow.
    const std::string multihashes[] = {
        "",
        "1220"
        "00",                           // SHA-256 with a 1-byte digest
        "1220" + std::string(66, '0'),  // SHA-256 with a 33-byte digest
        "1114" + std::string(40, '0'),  // SHA-1
        "002b" + std::string(86, '0'),  // identity of 43 bytes: must be hashed
        "0024" + std::string(70, '0'),  // identity shorter than its length
    };
    for (const auto& hex : multihashes) {
        SCOPED_TRACE(hex);
        auto id = PeerId::from_bytes(from_hex(hex));
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error(), Errc::invalid_key);
    }
}

TEST(PeerId, InlinedKeysComeBackOutHashedOnesDoNot) {
    const Keypair keypair = Keypair::generate_ed25519();
    const PeerId id = keypair.peer_id();
    EXPECT_EQ(id.public_key(), keypair.public_key());
    // 00 is the identity function and 24 is 36 in hex, the length of an encoded Ed25519 key.
    EXPECT_EQ(to_hex(ByteSpan(id.bytes()).first(2)), "0024");
    // This id holds only a SHA-256 digest, from which the key can't be recovered.
    EXPECT_FALSE(PeerId::parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N")->public_key());
    auto parsed = PeerId::parse(id.to_base58());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, id);
}

TEST(PeerId, WorksAsAnOrderedAndHashedKey) {
    const PeerId a = PeerId::random();
    const PeerId b = PeerId::random();
    const PeerId a_again = *PeerId::from_bytes(a.bytes());
    std::unordered_set<PeerId> hashed{a, b, a_again};
    // Inserting an equal key does nothing, so a_again adds no third entry.
    std::map<PeerId, int> ordered{{a, 1}, {b, 2}, {a_again, 3}};
    EXPECT_EQ(hashed.size(), 2u);
    EXPECT_EQ(ordered.size(), 2u);
    EXPECT_EQ(std::hash<PeerId>{}(a), std::hash<PeerId>{}(a_again));
}

}  // namespace
}  // namespace p2p
