// The request-response codecs of the node roles: JsonCodec (JsonMessage both ways),
// MetricsCodec (MetricsRequest answered by MetricsResponse) and TorrentCodec (the shard-file
// exchange, TorrentMessage both ways). A JSON or metrics message on the wire is the record's
// compact JSON text; a torrent message is CBOR (RFC 8949) with the same tags and keys as its JSON
// form and a piece's bytes as one byte string. Request-response frames every message (varint
// length prefix) and limits its size. The protocol names every node uses are here and nowhere
// else.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "p2p/core/bytes.hpp"
#include "p2p/core/error.hpp"
#include "varnel/message.hpp"
#include "varnel/metrics.hpp"
#include "varnel/piece_buffers.hpp"

namespace varnel {

inline constexpr std::string_view json_protocol = "/varnel/json/1.0.0";
inline constexpr std::string_view metrics_protocol = "/varnel/metrics/1.0.0";
inline constexpr std::string_view torrent_protocol = "/varnel/torrent/1.0.0";

// The largest piece a seeder sends, and the message-size limit of the torrent protocol: a
// piece plus its message's few bytes, and room for the metadata of a large file (one 66-byte
// hash per piece: about 45,000 pieces).
inline constexpr std::size_t torrent_max_piece_size = 1024 * 1024;
inline constexpr std::size_t torrent_max_message_size = 4 * 1024 * 1024;

// JSON text of records both ways. A message that is not the record's JSON fails with
// p2p::Errc::protocol_violation (the JSON error is logged); a record that cannot be written
// (a non-finite number, for instance) fails with std::errc::invalid_argument. Compiled for
// JsonCodec and MetricsCodec in codecs.cpp, so that the roles' headers, which name these codecs,
// need no JSON machinery.
template <typename RequestRecord, typename ResponseRecord>
struct RecordCodec {
    using Request = RequestRecord;
    using Response = ResponseRecord;

    p2p::Result<p2p::Bytes> encode_request(const Request& r) const;
    p2p::Result<Request> decode_request(p2p::ByteSpan b) const;
    p2p::Result<p2p::Bytes> encode_response(const Response& r) const;
    p2p::Result<Response> decode_response(p2p::ByteSpan b) const;
};

using JsonCodec = RecordCodec<JsonMessage, JsonMessage>;
using MetricsCodec = RecordCodec<MetricsRequest, MetricsResponse>;

struct TorrentMessage;  // shard_listener.hpp

// TorrentMessage both ways, as CBOR: "ListFiles" is a text string; every other message a map
// with one key, the variant's name, whose value is a map of the variant's fields under their
// names ("data" of PieceData a byte string, every other field as in the JSON form). Decoding
// is strict: one CBOR item and nothing after it, no tags, text strings valid UTF-8, no repeated
// key, at most json::max_depth levels, 64 keys per map and exchange::max_piece_count + 64
// values in all (a Metadata of the most pieces a downloader accepts, and its other fields); a
// message that breaks this, or whose fields do not read, fails with
// p2p::Errc::protocol_violation (the reason is logged). A message that cannot be written (a
// text that is not UTF-8) fails with std::errc::invalid_argument.
struct TorrentCodec {
    using Request = TorrentMessage;
    using Response = TorrentMessage;

    p2p::Result<p2p::Bytes> encode_request(const TorrentMessage& m) const;
    p2p::Result<TorrentMessage> decode_request(p2p::ByteSpan b) const;
    p2p::Result<p2p::Bytes> encode_response(const TorrentMessage& m) const;
    p2p::Result<TorrentMessage> decode_response(p2p::ByteSpan b) const;
    // As encode_response; a piece's data buffer becomes the message's, its header put in
    // front, instead of being copied.
    p2p::Result<p2p::Bytes> encode_response_buffer(TorrentMessage&& m) const;
    // As decode_response; a piece's data takes the received buffer over instead of a copy.
    p2p::Result<TorrentMessage> decode_response_buffer(p2p::Bytes&& b) const;
    // The size encode_response gives `m` (0 when it cannot be written), without writing a
    // piece's data.
    std::size_t response_size(const TorrentMessage& m) const;
    // A buffer for the next response to be read into: one a download gave back to `buffers`
    // after storing its piece, or an empty one without them.
    p2p::Bytes response_buffer() const;

    std::shared_ptr<PieceBuffers> buffers;  // may be null
};

// The CBOR bytes of a torrent message, and back (the codec's two halves). The second writing
// and the second reading reuse the buffer of a piece's data, the message's and the piece's.
p2p::Result<p2p::Bytes> encode_torrent_message(const TorrentMessage& message);
p2p::Result<p2p::Bytes> encode_torrent_message(TorrentMessage&& message);
p2p::Result<TorrentMessage> decode_torrent_message(p2p::ByteSpan bytes);
p2p::Result<TorrentMessage> decode_torrent_message(p2p::Bytes&& bytes);
// The size of encode_torrent_message's bytes for `message`; 0 when it cannot be written.
std::size_t torrent_message_size(const TorrentMessage& message);

}  // namespace varnel
