/*
 * Makes, checks and prints peer ids, which are multihashes of a protobuf-encoded public key. A
 * short key is stored whole under the identity code and can be read back, while a longer one is
 * replaced by its SHA-256 digest. Text and CID input is first reduced to multihash bytes, and
 * from_bytes() then applies the same checks to all of it.
 */
#include "p2p/core/peer_id.hpp"

#include "p2p/core/identity.hpp"
#include "p2p/core/multibase.hpp"
#include "p2p/core/sha256.hpp"
#include "p2p/core/varint.hpp"

namespace p2p {
namespace {

constexpr std::uint8_t identity_code = 0x00;
constexpr std::uint8_t sha256_code = 0x12;
constexpr std::size_t sha256_size = 32;
// Largest encoded key stored inline; it is a limit on both making and accepting ids, so the two
// must agree.
constexpr std::size_t max_inline_key = 42;
constexpr std::uint64_t cid_version = 1;
constexpr std::uint64_t libp2p_key_codec = 0x72;

Result<PeerId> from_cid(ByteSpan cid) {
    // The result has two layers: an error for a malformed varint, and an empty optional for one
    // that is cut short. Both are refused, here and in from_bytes().
    auto version = decode_varint(cid, UINT64_MAX);
    if (!version || !*version || (*version)->value != cid_version) return fail(Errc::invalid_key);
    cid = cid.subspan((*version)->size);
    auto codec = decode_varint(cid, UINT64_MAX);
    if (!codec || !*codec || (*codec)->value != libp2p_key_codec) return fail(Errc::invalid_key);
    return PeerId::from_bytes(cid.subspan((*codec)->size));
}

}  // namespace

PeerId PeerId::from_public_key(const PublicKey& key) {
    const Bytes encoded = key.encode_protobuf();
    Bytes multihash;
    // An encoded key of 36 bytes becomes 0x00, 0x24 and the key, 38 bytes in all.
    if (encoded.size() <= max_inline_key) {
        multihash.push_back(identity_code);
        append_varint(multihash, encoded.size());
        multihash.insert(multihash.end(), encoded.begin(), encoded.end());
    } else {
        const auto digest = sha256(encoded);
        multihash = {sha256_code, static_cast<std::uint8_t>(sha256_size)};
        multihash.insert(multihash.end(), digest.begin(), digest.end());
    }
    return PeerId(std::move(multihash));
}

Result<PeerId> PeerId::from_bytes(ByteSpan multihash) {
    auto code = decode_varint(multihash, UINT64_MAX);
    if (!code || !*code) return fail(Errc::invalid_key);
    const ByteSpan rest = multihash.subspan((*code)->size);
    // A length above what remains is refused at once; the check below also refuses trailing bytes,
    // so the hash must fill the input exactly.
    auto length = decode_varint(rest, rest.size());
    if (!length || !*length) return fail(Errc::invalid_key);
    const std::uint64_t size = (*length)->value;
    if (rest.size() - (*length)->size != size) return fail(Errc::invalid_key);
    const bool valid = ((*code)->value == identity_code && size <= max_inline_key) ||
                       ((*code)->value == sha256_code && size == sha256_size);
    if (!valid) return fail(Errc::invalid_key);
    return PeerId(Bytes(multihash.begin(), multihash.end()));
}

Result<PeerId> PeerId::parse(std::string_view text) {
    // Plain base58 ids have no multibase prefix. The identity code is a zero byte, which base58
    // writes as '1', and a SHA-256 multihash starts with 0x12 0x20, which comes out as "Qm".
    if (text.starts_with('1') || text.starts_with("Qm")) {
        auto bytes = base58_decode(text);
        if (!bytes) return fail(Errc::invalid_key);
        return from_bytes(*bytes);
    }
    std::optional<Bytes> cid;
    // The first character names the base, 'b' for base32 and 'z' for base58, and is not part of
    // the data.
    if (text.starts_with('b')) cid = base32_decode(text.substr(1));
    if (text.starts_with('z')) cid = base58_decode(text.substr(1));
    if (!cid) return fail(Errc::invalid_key);
    return from_cid(*cid);
}

PeerId PeerId::random() {
    // The id belongs to a real key pair, but the private key is discarded, so nobody can prove to
    // own it.
    return Keypair::generate_ed25519().peer_id();
}

std::string PeerId::to_base58() const {
    return base58_encode(multihash_);
}

std::string PeerId::to_cid() const {
    Bytes cid;
    append_varint(cid, cid_version);
    append_varint(cid, libp2p_key_codec);
    // The multihash goes last with no length of its own, as from_cid() hands everything after the
    // codec to from_bytes().
    cid.insert(cid.end(), multihash_.begin(), multihash_.end());
    return "b" + base32_encode(cid);
}

std::optional<PublicKey> PeerId::public_key() const {
    // A hashed id does not contain its key, so the caller must get that elsewhere.
    if (multihash_.empty() || multihash_[0] != identity_code) return std::nullopt;
    // An identity multihash of at most 42 bytes has a one-byte length.
    auto key = PublicKey::decode_protobuf(ByteSpan(multihash_).subspan(2));
    if (!key) return std::nullopt;
    return *std::move(key);
}

}  // namespace p2p

std::size_t std::hash<p2p::PeerId>::operator()(const p2p::PeerId& id) const noexcept {
    const auto& bytes = id.bytes();
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
