/*
 * Packs a peer's id, sequence number and addresses into a signed envelope and unpacks them again.
 * Opening runs from the outside in: the envelope's payload type and signature are checked first,
 * then the record is parsed, and last its peer id is compared with the signing key.
 */
#include "p2p/core/peer_record.hpp"

#include "p2p/core/signed_envelope.hpp"
#include "p2p/proto/peer_record.pb.h"

namespace p2p {
namespace {

std::string as_string(ByteSpan bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

Bytes PeerRecord::seal(const Keypair& key, std::uint64_t seq,
                       const std::vector<Multiaddr>& addresses) {
    pb::PeerRecord record;
    record.set_peer_id(as_string(key.peer_id().bytes()));
    record.set_seq(seq);
    for (const auto& a : addresses) record.add_addresses()->set_multiaddr(as_string(a.to_bytes()));
    const std::string payload = record.SerializeAsString();
    return SignedEnvelope::seal(key, domain,
                                Bytes(std::begin(payload_type), std::end(payload_type)),
                                Bytes(payload.begin(), payload.end()))
        .encode();
}

Result<PeerRecord> PeerRecord::open(ByteSpan envelope) {
    auto opened = SignedEnvelope::open(envelope, domain, ByteSpan(payload_type));
    if (!opened) return fail(opened.error());
    pb::PeerRecord record;
    if (!record.ParseFromArray(opened->payload.data(), static_cast<int>(opened->payload.size()))) {
        return fail(Errc::protocol_violation);
    }
    auto peer = PeerId::from_bytes(as_bytes(record.peer_id()));
    if (!peer) return fail(Errc::protocol_violation);
    // A valid signature shows who signed, not whom the record describes. Without this check a peer
    // could publish addresses for another peer's id.
    if (*peer != opened->public_key.to_peer_id()) return fail(Errc::peer_id_mismatch);
    PeerRecord out{std::move(*peer), record.seq(), {}};
    for (const auto& info : record.addresses()) {
        // An address that does not parse is skipped and the others are kept, so one unknown format
        // does not cost the whole record.
        if (auto a = Multiaddr::from_bytes(as_bytes(info.multiaddr()))) out.addresses.push_back(*a);
    }
    return out;
}

}  // namespace p2p
