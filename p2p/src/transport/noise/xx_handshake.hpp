// The Noise XX handshake pattern without I/O:
//   -> e
//   <- e, ee, s, es
//   -> s, se
// Each call takes or produces one whole handshake message (without the transport's length
// prefix). After the third message the handshake splits into the two transport cipher states.
#pragma once

#include <optional>

#include "p2p/core/error.hpp"
#include "transport/noise/symmetric_state.hpp"

namespace p2p::noise {

inline constexpr std::string_view protocol_name = "Noise_XX_25519_ChaChaPoly_SHA256";
// A Noise message is at most 65535 bytes, whatever it carries.
inline constexpr std::size_t max_message_size = 65535;

enum class Role { Initiator, Responder };

// The transport cipher states of one side.
struct TransportKeys {
    CipherState send;
    CipherState receive;
};

class XxHandshake {
  public:
    XxHandshake(Role role, const DhKeypair& static_key, const DhKeypair& ephemeral_key,
                ByteSpan prologue);

    // True when the next step is write_message (false once finished).
    bool our_turn() const;
    bool finished() const { return step_ == 3; }

    // The next message, carrying `payload`. Error::out_of_turn when it is the remote's turn,
    // Error::message_size when the message would exceed 65535 bytes, Error::invalid_dh_key when
    // the remote's ephemeral key gives no shared secret.
    Result<Bytes> write_message(ByteSpan payload);
    // Reads the remote's next message and returns its payload. Error::message_size when it is
    // too short for its pattern, Error::decrypt_failed when authentication fails,
    // Error::invalid_dh_key for a low-order key. After an error the handshake is unusable.
    Result<Bytes> read_message(ByteSpan message);

    // The remote's static key, once received (after message 2 for the initiator, 3 for the
    // responder).
    const std::optional<Key>& remote_static() const { return remote_static_; }
    const Hash& handshake_hash() const { return symmetric_.handshake_hash(); }
    // Once finished: the transport cipher states.
    TransportKeys split() const;

  private:
    bool mix_dh(const Key& own_private, const Key& remote_public);
    std::error_code fail(std::error_code error);

    Role role_;
    DhKeypair static_;
    DhKeypair ephemeral_;
    SymmetricState symmetric_;
    std::optional<Key> remote_ephemeral_;
    std::optional<Key> remote_static_;
    int step_ = 0;  // messages exchanged so far
    bool failed_ = false;
};

}  // namespace p2p::noise
