// PieceData, the exchange's bulk message, written and read by hand in the CBOR the generic
// writer makes for it: a map with the one key "PieceData" whose value is a map of "info_hash"
// (text), "piece_index" (unsigned integer) and "data" (byte string). The piece's bytes are
// copied whole, where the generic reader and writer move them one byte at a time.
#pragma once

#include <optional>

#include "p2p/core/bytes.hpp"
#include "varnel/shard_listener.hpp"

namespace varnel::piece_cbor {

// The CBOR of `piece`, byte for byte what the generic writer gives; nothing when its info hash
// is not UTF-8.
std::optional<p2p::Bytes> encode(const TorrentMessage::PieceData& piece);

// As `encode`, but the message is written into the buffer of the piece's data, its header put
// in front (no allocation when the buffer has room for it, see encoded_size).
std::optional<p2p::Bytes> encode_in_place(TorrentMessage::PieceData&& piece);

// The size of `encode`'s output for `piece` (when its info hash is UTF-8), without writing it.
std::size_t encoded_size(const TorrentMessage::PieceData& piece);

// `bytes` as a PieceData when they have the form `encode` writes: definite lengths, the three
// keys once each in any order, no other key, the info hash UTF-8 and nothing after the item
// (integers and lengths in any of CBOR's widths). Nothing for any other input, which the
// generic reader then judges with all its checks.
std::optional<TorrentMessage::PieceData> decode(p2p::ByteSpan bytes);
// As `decode`, but the piece's data takes over the buffer of `bytes` instead of a copy of it
// (one allocation less per piece); `bytes` is left as it was when they are not of that form.
std::optional<TorrentMessage::PieceData> decode_in_place(p2p::Bytes& bytes);

}  // namespace varnel::piece_cbor
