/*
 * Writes and reads the two-field key message by hand. The encoder emits tag and value for the
 * type, then tag, length and bytes for the data; the decoder walks the input one tag at a time,
 * shrinking the span as it goes, and returns a view of the key bytes without copying them.
 */
#include "key_message.hpp"

#include <optional>

#include "p2p/core/varint.hpp"

namespace p2p::detail {
namespace {

constexpr std::uint8_t type_tag = 0x08;  // field 1, varint
constexpr std::uint8_t data_tag = 0x12;  // field 2, length-delimited
constexpr std::uint64_t max_key_type = 3;

}  // namespace

Bytes encode_key_message(KeyType type, ByteSpan data) {
    Bytes out;
    out.reserve(4 + max_varint_size + data.size());
    out.push_back(type_tag);
    append_varint(out, static_cast<std::uint64_t>(type));
    out.push_back(data_tag);
    append_varint(out, data.size());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Result<KeyMessage> decode_key_message(ByteSpan encoded) {
    std::optional<KeyType> type;
    std::optional<ByteSpan> data;
    while (!encoded.empty()) {
        const std::uint8_t tag = encoded[0];
        encoded = encoded.subspan(1);
        // The !type test sends a second type field to the final else, which refuses it; !data does
        // the same for the data field.
        if (tag == type_tag && !type) {
            auto value = decode_varint(encoded, max_key_type);
            if (!value || !*value) return fail(Errc::invalid_key);
            type = static_cast<KeyType>((*value)->value);
            encoded = encoded.subspan((*value)->size);
        } else if (tag == data_tag && !data) {
            auto length = decode_varint(encoded, encoded.size());
            if (!length || !*length) return fail(Errc::invalid_key);
            const std::size_t prefix = (*length)->size;
            const auto size = static_cast<std::size_t>((*length)->value);
            // The prefix was read from this span, so the subtraction cannot wrap, whereas prefix +
            // size could for a huge length. With 10 bytes left and a 1-byte prefix, a size up to 9
            // passes.
            if (size > encoded.size() - prefix) return fail(Errc::invalid_key);
            data = encoded.subspan(prefix, size);
            encoded = encoded.subspan(prefix + size);
        } else {
            return fail(Errc::invalid_key);
        }
    }
    if (!type || !data) return fail(Errc::invalid_key);
    return KeyMessage{*type, *data};
}

}  // namespace p2p::detail
