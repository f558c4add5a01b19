#include "varnel/codecs.hpp"

#include <string_view>
#include <system_error>

#include "p2p/core/log.hpp"
#include "varnel/json.hpp"

namespace varnel {
namespace {

template <typename T>
p2p::Result<p2p::Bytes> encode(const T& record) {
    auto text = json::to_text(record);
    if (!text) {
        p2p::log::warn("codec: record not written: {}", text.error().to_string());
        return p2p::fail(std::make_error_code(std::errc::invalid_argument));
    }
    return p2p::Bytes(text->begin(), text->end());
}

template <typename T>
p2p::Result<T> decode(p2p::ByteSpan bytes) {
    auto record = json::from_text<T>(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!record) {
        p2p::log::warn("codec: message refused: {}", record.error().to_string());
        return p2p::fail(p2p::Errc::protocol_violation);
    }
    return std::move(*record);
}

}  // namespace

template <typename RequestRecord, typename ResponseRecord>
p2p::Result<p2p::Bytes> RecordCodec<RequestRecord, ResponseRecord>::encode_request(
    const Request& r) const {
    return encode(r);
}

template <typename RequestRecord, typename ResponseRecord>
p2p::Result<RequestRecord> RecordCodec<RequestRecord, ResponseRecord>::decode_request(
    p2p::ByteSpan b) const {
    return decode<Request>(b);
}

template <typename RequestRecord, typename ResponseRecord>
p2p::Result<p2p::Bytes> RecordCodec<RequestRecord, ResponseRecord>::encode_response(
    const Response& r) const {
    return encode(r);
}

template <typename RequestRecord, typename ResponseRecord>
p2p::Result<ResponseRecord> RecordCodec<RequestRecord, ResponseRecord>::decode_response(
    p2p::ByteSpan b) const {
    return decode<Response>(b);
}

template struct RecordCodec<JsonMessage, JsonMessage>;
template struct RecordCodec<MetricsRequest, MetricsResponse>;

}  // namespace varnel
