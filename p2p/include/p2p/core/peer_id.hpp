// PeerId: the multihash of a peer's encoded public key (identity multihash when the protobuf
// encoding is at most 42 bytes, SHA-256 otherwise), written in base58btc. Ordered and hashable,
// so it can key std::map and std::unordered_map.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "p2p/core/bytes.hpp"
#include "p2p/core/error.hpp"

namespace p2p {

class PublicKey;

class PeerId {
  public:
    static PeerId from_public_key(const PublicKey& key);
    // From the multihash bytes; Errc::invalid_key unless they are an identity or SHA-256 multihash.
    static Result<PeerId> from_bytes(ByteSpan multihash);
    // From the base58btc text ("12D3KooW…", "Qm…") or the CIDv1 text with the libp2p-key codec
    // in base32 ('b') or base58btc ('z'); Errc::invalid_key for anything else.
    static Result<PeerId> parse(std::string_view text);
    // A random PeerId (of a random Ed25519 key), for tests and random DHT walks.
    static PeerId random();

    const Bytes& bytes() const { return multihash_; }
    std::string to_base58() const;
    // The CIDv1 text (libp2p-key codec, base32 multibase: "bafz…").
    std::string to_cid() const;
    // The public key when it is inlined (identity multihash), else nothing.
    std::optional<PublicKey> public_key() const;

    friend auto operator<=>(const PeerId&, const PeerId&) = default;

  private:
    explicit PeerId(Bytes multihash) : multihash_(std::move(multihash)) {}
    Bytes multihash_;
};

}  // namespace p2p

template <>
struct std::hash<p2p::PeerId> {
    std::size_t operator()(const p2p::PeerId& id) const noexcept;
};
