// The request-response codecs of the node roles: JsonCodec (JsonMessage both ways) and
// MetricsCodec (MetricsRequest answered by MetricsResponse). A message on the wire is the
// record's compact JSON text; request-response frames it (varint length prefix) and limits its
// size. The protocol names every node uses are here and nowhere else.
#pragma once

#include <string_view>

#include "p2p/core/bytes.hpp"
#include "p2p/core/error.hpp"
#include "p2p/core/log.hpp"
#include "varnel/json.hpp"
#include "varnel/message.hpp"
#include "varnel/metrics.hpp"

namespace varnel {

inline constexpr std::string_view json_protocol = "/varnel/json/1.0.0";
inline constexpr std::string_view metrics_protocol = "/varnel/metrics/1.0.0";

// JSON text of records both ways. A message that is not the record's JSON fails with
// p2p::Errc::protocol_violation (the JSON error is logged); a record that cannot be written
// (a non-finite number, for instance) fails with std::errc::invalid_argument.
template <typename RequestRecord, typename ResponseRecord>
struct RecordCodec {
    using Request = RequestRecord;
    using Response = ResponseRecord;

    p2p::Result<p2p::Bytes> encode_request(const Request& r) const { return encode(r); }
    p2p::Result<Request> decode_request(p2p::ByteSpan b) const { return decode<Request>(b); }
    p2p::Result<p2p::Bytes> encode_response(const Response& r) const { return encode(r); }
    p2p::Result<Response> decode_response(p2p::ByteSpan b) const { return decode<Response>(b); }

  private:
    template <typename T>
    static p2p::Result<p2p::Bytes> encode(const T& record) {
        auto text = json::to_text(record);
        if (!text) {
            p2p::log::warn("codec: record not written: {}", text.error().to_string());
            return p2p::fail(std::make_error_code(std::errc::invalid_argument));
        }
        return p2p::Bytes(text->begin(), text->end());
    }

    template <typename T>
    static p2p::Result<T> decode(p2p::ByteSpan bytes) {
        auto record = json::from_text<T>(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (!record) {
            p2p::log::warn("codec: message refused: {}", record.error().to_string());
            return p2p::fail(p2p::Errc::protocol_violation);
        }
        return std::move(*record);
    }
};

using JsonCodec = RecordCodec<JsonMessage, JsonMessage>;
using MetricsCodec = RecordCodec<MetricsRequest, MetricsResponse>;

}  // namespace varnel
