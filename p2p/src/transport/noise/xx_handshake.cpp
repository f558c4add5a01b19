/*
 * Runs the three XX messages as a state machine over step_, the count of messages written or read.
 * write_message and read_message are mirror images: each step mixes the same hashes and DH secrets
 * in the same order, which is what gives both sides equal keys. An error sets failed_, and from
 * then on both calls refuse. After the third message split() yields the transport keys.
 */
#include "transport/noise/xx_handshake.hpp"

#include <algorithm>

#include "transport/noise/error.hpp"

namespace p2p::noise {
namespace {

// Takes the leading key.size() bytes and ignores the rest, so callers check the length first.
Key to_key(ByteSpan bytes) {
    Key key;
    std::copy_n(bytes.begin(), key.size(), key.begin());
    return key;
}

}  // namespace

XxHandshake::XxHandshake(Role role, const DhKeypair& static_key, const DhKeypair& ephemeral_key,
                         ByteSpan prologue)
    : role_(role),
      static_(static_key),
      ephemeral_(ephemeral_key),
      symmetric_(protocol_name, prologue) {}

bool XxHandshake::our_turn() const {
    if (failed_ || finished()) return false;
    const bool initiator_writes = step_ % 2 == 0;
    // At step 1 initiator_writes is false, which matches the comparison only for the responder;
    // steps 0 and 2 match only for the initiator.
    return initiator_writes == (role_ == Role::Initiator);
}

std::error_code XxHandshake::fail(std::error_code error) {
    // symmetric_ may already be part-way through a message and cannot be rolled back, so an error
    // ends the handshake for good.
    failed_ = true;
    return error;
}

bool XxHandshake::mix_dh(const Key& own_private, const Key& remote_public) {
    const auto shared = dh(own_private, remote_public);
    if (!shared) return false;
    symmetric_.mix_key(*shared);
    return true;
}

Result<Bytes> XxHandshake::write_message(ByteSpan payload) {
    if (!our_turn()) return p2p::fail(fail(Error::out_of_turn));
    Bytes out;
    if (step_ == 0) {  // -> e
        out.assign(ephemeral_.public_key.begin(), ephemeral_.public_key.end());
        symmetric_.mix_hash(ephemeral_.public_key);
    } else if (step_ == 1) {  // <- e, ee, s, es
        out.assign(ephemeral_.public_key.begin(), ephemeral_.public_key.end());
        symmetric_.mix_hash(ephemeral_.public_key);
        // From this mix on the cipher has a key, so the static key that follows is sent encrypted.
        if (!mix_dh(ephemeral_.private_key, *remote_ephemeral_))
            return p2p::fail(fail(Error::invalid_dh_key));
        symmetric_.encrypt_and_hash(static_.public_key, out);
        // The responder combines its static private key with the initiator's ephemeral public key;
        // the reader gets the same secret from the opposite halves.
        if (!mix_dh(static_.private_key, *remote_ephemeral_))
            return p2p::fail(fail(Error::invalid_dh_key));
    } else {  // -> s, se
        symmetric_.encrypt_and_hash(static_.public_key, out);
        if (!mix_dh(static_.private_key, *remote_ephemeral_))
            return p2p::fail(fail(Error::invalid_dh_key));
    }
    // In the first message no key is set yet, so this payload travels in the clear.
    symmetric_.encrypt_and_hash(payload, out);
    if (out.size() > max_message_size) return p2p::fail(fail(Error::message_size));
    ++step_;
    return out;
}

Result<Bytes> XxHandshake::read_message(ByteSpan message) {
    if (failed_ || finished() || our_turn()) return p2p::fail(fail(Error::out_of_turn));
    if (message.size() > max_message_size) return p2p::fail(fail(Error::message_size));
    const std::size_t encrypted_key = key_size + tag_size;
    if (step_ == 0) {  // -> e
        if (message.size() < key_size) return p2p::fail(fail(Error::message_size));
        remote_ephemeral_ = to_key(message);
        symmetric_.mix_hash(message.first(key_size));
        message = message.subspan(key_size);
    } else if (step_ == 1) {  // <- e, ee, s, es
        // The shortest message is 32 bytes of ephemeral key, 48 of encrypted static key and the
        // 16-byte tag of an empty payload: 96 in all.
        if (message.size() < key_size + encrypted_key + tag_size)
            return p2p::fail(fail(Error::message_size));
        remote_ephemeral_ = to_key(message);
        symmetric_.mix_hash(message.first(key_size));
        if (!mix_dh(ephemeral_.private_key, *remote_ephemeral_))
            return p2p::fail(fail(Error::invalid_dh_key));
        const auto remote_static =
            symmetric_.decrypt_and_hash(message.subspan(key_size, encrypted_key));
        if (!remote_static) return p2p::fail(fail(Error::decrypt_failed));
        remote_static_ = to_key(*remote_static);
        if (!mix_dh(ephemeral_.private_key, *remote_static_))
            return p2p::fail(fail(Error::invalid_dh_key));
        message = message.subspan(key_size + encrypted_key);
    } else {  // -> s, se
        if (message.size() < encrypted_key + tag_size) return p2p::fail(fail(Error::message_size));
        const auto remote_static = symmetric_.decrypt_and_hash(message.first(encrypted_key));
        if (!remote_static) return p2p::fail(fail(Error::decrypt_failed));
        remote_static_ = to_key(*remote_static);
        if (!mix_dh(ephemeral_.private_key, *remote_static_))
            return p2p::fail(fail(Error::invalid_dh_key));
        message = message.subspan(encrypted_key);
    }
    auto payload = symmetric_.decrypt_and_hash(message);
    if (!payload) return p2p::fail(fail(Error::decrypt_failed));
    ++step_;
    return std::move(*payload);
}

TransportKeys XxHandshake::split() const {
    auto [first, second] = symmetric_.split();
    // The first cipher carries initiator-to-responder traffic, so the responder swaps the pair.
    if (role_ == Role::Initiator) return {std::move(first), std::move(second)};
    return {std::move(second), std::move(first)};
}

}  // namespace p2p::noise
