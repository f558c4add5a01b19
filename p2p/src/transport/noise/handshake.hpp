// The libp2p Noise handshake (protocol id "/noise"): Noise_XX_25519_ChaChaPoly_SHA256 with an
// empty prologue, where messages 2 and 3 carry a NoiseHandshakePayload: the sender's identity
// public key and its signature over "noise-libp2p-static-key:" followed by the sender's Noise
// static key. The remote PeerId is derived from that identity key. No I/O: messages in,
// messages out.
#pragma once

#include <memory>
#include <optional>

#include "p2p/core/identity.hpp"
#include "p2p/core/peer_id.hpp"
#include "transport/noise/xx_handshake.hpp"

namespace p2p::noise {

inline constexpr std::string_view protocol_id = "/noise";
inline constexpr std::string_view static_key_signing_prefix = "noise-libp2p-static-key:";

// What a node brings to every handshake: its identity, a Noise static key made for this
// configuration, and the signed payload announcing both (built once, since Ed25519 signatures
// are deterministic).
class Config {
  public:
    // Error::key_generation when no static key can be made.
    static Result<std::shared_ptr<const Config>> create(const Keypair& identity);
    // With a given static key (fixed-key transcripts in tests).
    static std::shared_ptr<const Config> with_static_key(const Keypair& identity,
                                                         const DhKeypair& static_key);

    const Keypair& identity() const { return identity_; }
    const DhKeypair& static_key() const { return static_key_; }
    const Bytes& payload() const { return payload_; }

  private:
    Config(const Keypair& identity, const DhKeypair& static_key);
    Keypair identity_;
    DhKeypair static_key_;
    Bytes payload_;
};

// What a NoiseHandshakePayload claims: the sender's identity key and its signature (unchecked
// until the handshake verifies it against the sender's static key).
struct Payload {
    PublicKey identity_key;
    Bytes identity_sig;
};
// Decodes a payload. Error::invalid_payload when it is not the protobuf message,
// Error::invalid_identity_key when its key does not decode.
Result<Payload> decode_payload(ByteSpan payload);

// The result of a completed handshake.
struct Outcome {
    PeerId remote_peer;
    PublicKey remote_key;
    TransportKeys keys;
};

// One handshake, as initiator (dialer) or responder (listener).
class Handshake {
  public:
    // What to do after a step: the message to send, if any; `done` once the handshake is
    // complete (after sending `send`, when set).
    struct Step {
        std::optional<Bytes> send;
        bool done = false;
    };

    // `expected_remote`: for a dial to /p2p/X, the handshake fails with Errc::peer_id_mismatch
    // unless the remote's identity is X. `ephemeral` defaults to a fresh key.
    static Result<Handshake> create(std::shared_ptr<const Config> config, Role role,
                                    std::optional<PeerId> expected_remote = {},
                                    std::optional<DhKeypair> ephemeral = {});

    // The initiator's first message; nothing for the responder.
    Result<Step> start();
    // Takes the remote's next message. Errors: those of XxHandshake::read_message, and for the
    // payload Error::invalid_payload, Error::invalid_identity_key, Error::invalid_signature,
    // Errc::peer_id_mismatch.
    Result<Step> receive(ByteSpan message);

    // Once done: the remote's identity and the transport keys.
    Outcome outcome() const;

  private:
    Handshake(std::shared_ptr<const Config> config, Role role,
              std::optional<PeerId> expected_remote, const DhKeypair& ephemeral);
    Result<void> verify_payload(ByteSpan payload);

    std::shared_ptr<const Config> config_;
    Role role_;
    std::optional<PeerId> expected_remote_;
    XxHandshake xx_;
    std::optional<PublicKey> remote_key_;
};

}  // namespace p2p::noise
