/*
 * Drives the XX message exchange and ties the peer's Noise static key to a libp2p identity. Config
 * signs its static key once and keeps the serialized payload, which every Handshake sharing it
 * sends. A Handshake is created, started, then fed each remote message through receive() until a
 * Step says done; only then may outcome() be called. Received payloads pass through decode_payload
 * and verify_payload, which records the remote key that outcome() reads.
 */
#include "transport/noise/handshake.hpp"

#include <algorithm>

#include "p2p/proto/noise.pb.h"
#include "transport/noise/error.hpp"

namespace p2p::noise {
namespace {

// Both signing and verifying build their input here, so the two sides agree byte for byte: the
// 24-byte prefix, then the raw key from offset 24.
Bytes signed_static_key(const Key& static_public_key) {
    const ByteSpan prefix = as_bytes(static_key_signing_prefix);
    Bytes message(prefix.size() + static_public_key.size());
    std::copy(prefix.begin(), prefix.end(), message.begin());
    std::copy(static_public_key.begin(), static_public_key.end(),
              message.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
    return message;
}

Bytes to_bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

}  // namespace

Config::Config(const Keypair& identity, const DhKeypair& static_key)
    : identity_(identity), static_key_(static_key) {
    proto::NoiseHandshakePayload payload;
    const Bytes key = identity_.public_key().encode_protobuf();
    const Bytes signature = identity_.sign(signed_static_key(static_key_.public_key));
    payload.set_identity_key(key.data(), key.size());
    payload.set_identity_sig(signature.data(), signature.size());
    payload_ = to_bytes(payload.SerializeAsString());
}

Result<std::shared_ptr<const Config>> Config::create(const Keypair& identity) {
    const auto static_key = DhKeypair::generate();
    if (!static_key) return p2p::fail(Error::key_generation);
    return with_static_key(identity, *static_key);
}

std::shared_ptr<const Config> Config::with_static_key(const Keypair& identity,
                                                      const DhKeypair& static_key) {
    return std::shared_ptr<const Config>(new Config(identity, static_key));
}

Handshake::Handshake(std::shared_ptr<const Config> config, Role role,
                     std::optional<PeerId> expected_remote, const DhKeypair& ephemeral)
    : config_(std::move(config)),
      role_(role),
      expected_remote_(std::move(expected_remote)),
      xx_(role, config_->static_key(), ephemeral, {}) {}

Result<Handshake> Handshake::create(std::shared_ptr<const Config> config, Role role,
                                    std::optional<PeerId> expected_remote,
                                    std::optional<DhKeypair> ephemeral) {
    if (!ephemeral) ephemeral = DhKeypair::generate();
    if (!ephemeral) return p2p::fail(Error::key_generation);
    return Handshake(std::move(config), role, std::move(expected_remote), *ephemeral);
}

Result<Handshake::Step> Handshake::start() {
    // An empty Step is neither a message nor done, so the caller goes on to read message 1.
    if (role_ == Role::Responder) return Step{};
    auto message = xx_.write_message({});
    if (!message) return p2p::fail(message.error());
    return Step{std::move(*message), false};
}

// The responder answers message 1 with message 2 and is not done. The initiator checks message 2,
// then returns message 3 with done set. The responder checks message 3 and is done with nothing to
// send.
Result<Handshake::Step> Handshake::receive(ByteSpan message) {
    auto payload = xx_.read_message(message);
    if (!payload) return p2p::fail(payload.error());
    // Message 1 carries no identity; messages 2 and 3 must.
    if (xx_.remote_static()) {
        // Checked before any reply is written, so an initiator sends its own identity only to a
        // remote that passed.
        if (auto verified = verify_payload(*payload); !verified) return p2p::fail(verified.error());
    }
    if (xx_.finished()) return Step{std::nullopt, true};
    auto reply = xx_.write_message(config_->payload());
    if (!reply) return p2p::fail(reply.error());
    return Step{std::move(*reply), xx_.finished()};
}

Result<Payload> decode_payload(ByteSpan payload) {
    proto::NoiseHandshakePayload decoded;
    if (!decoded.ParseFromArray(payload.data(), static_cast<int>(payload.size())))
        return p2p::fail(Error::invalid_payload);
    auto key = PublicKey::decode_protobuf(to_bytes(decoded.identity_key()));
    if (!key) return p2p::fail(Error::invalid_identity_key);
    return Payload{std::move(*key), to_bytes(decoded.identity_sig())};
}

Result<void> Handshake::verify_payload(ByteSpan payload) {
    auto decoded = decode_payload(payload);
    if (!decoded) return p2p::fail(decoded.error());
    if (!decoded->identity_key.verify(signed_static_key(*xx_.remote_static()),
                                      decoded->identity_sig))
        return p2p::fail(Error::invalid_signature);
    if (expected_remote_ && decoded->identity_key.to_peer_id() != *expected_remote_)
        return p2p::fail(Errc::peer_id_mismatch);
    // Set only after the signature and any expected peer id have passed, so a stored key is a
    // verified one.
    remote_key_ = std::move(decoded->identity_key);
    return {};
}

// Dereferences remote_key_ unchecked, so it must not be called before a Step with done set.
Outcome Handshake::outcome() const {
    return Outcome{remote_key_->to_peer_id(), *remote_key_, xx_.split()};
}

}  // namespace p2p::noise
