// Identity keys against js-libp2p: js verifies our Ed25519 signature and derives the same PeerId
// from our key; we verify fresh js keys (Ed25519, secp256k1, RSA; keys.mjs says why not ECDSA)
// and derive the PeerIds js gives them.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include "p2p/core/identity.hpp"
#include "p2p/core/peer_id.hpp"

#include "../p2p/hex.hpp"
#include "../support/process.hpp"

namespace p2p {
namespace {

using test::from_hex;
using test::to_hex;

constexpr std::string_view message = "varnel interop message";

// Runs the js side and returns what it printed.
std::string run_node(const std::string& key, const std::string& signature) {
    varnel::testing::ChildProcess node(
        VARNEL_NODE, {std::string(VARNEL_INTEROP_DIR) + "/keys.mjs", key, signature},
        {.stderr_pipe = false});
    std::string output;
    while (auto line = node.stdout_line(std::chrono::seconds(60))) output += *line + "\n";
    return output;
}

TEST(KeysInterop, SignaturesAndPeerIdsAgreeWithJsLibp2p) {
    const Keypair ours = Keypair::generate_ed25519();
    const std::string output =
        run_node(to_hex(ours.public_key().encode_protobuf()), to_hex(ours.sign(as_bytes(message))));
    std::istringstream lines(output);
    std::string tag, peer_id, verified;
    lines >> tag >> peer_id >> verified;
    ASSERT_EQ(tag, "ours") << output;
    EXPECT_EQ(peer_id, ours.peer_id().to_base58());
    EXPECT_EQ(verified, "true");

    int keys = 0;
    std::string type, key_hex, signature_hex, js_peer_id;
    while (lines >> type >> key_hex >> signature_hex >> js_peer_id) {
        SCOPED_TRACE(type);
        ++keys;
        auto key = PublicKey::decode_protobuf(from_hex(key_hex));
        ASSERT_TRUE(key);
        EXPECT_EQ(to_hex(key->encode_protobuf()), key_hex);
        EXPECT_TRUE(key->verify(as_bytes(message), from_hex(signature_hex)));
        EXPECT_FALSE(key->verify(as_bytes("another message"), from_hex(signature_hex)));
        EXPECT_EQ(key->to_peer_id().to_base58(), js_peer_id);
        EXPECT_EQ(PeerId::parse(js_peer_id), key->to_peer_id());
    }
    EXPECT_EQ(keys, 3) << output;
}

}  // namespace
}  // namespace p2p
