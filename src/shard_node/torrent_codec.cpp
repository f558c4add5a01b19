// The torrent protocol's messages as CBOR: the JSON form's tags and keys, a piece's bytes as
// one byte string instead of an array of numbers (a 1 MiB piece stays about 1 MiB on the wire).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "p2p/core/log.hpp"
#include "piece_cbor.hpp"
#include "varnel/codecs.hpp"
#include "varnel/json.hpp"
#include "varnel/shard_exchange.hpp"
#include "varnel/shard_listener.hpp"
#include "varnel/utf8.hpp"

namespace varnel {
namespace {

using Value = json::Value;

// Our messages' maps have at most six keys; more than this is not a message of ours, and the
// bound keeps the duplicate-key check cheap.
constexpr std::size_t max_map_keys = 64;
// The most values (texts, numbers, byte strings, maps, arrays) one message holds: a Metadata of
// the most pieces a downloader accepts, with room for its other fields. Each value read costs
// tens of bytes of memory however short it is on the wire (an empty text is one byte), so
// without this bound a 4 MiB list of empty texts would grow into gigabytes before its piece
// count could be checked.
constexpr std::size_t max_values = exchange::max_piece_count + 64;

// Builds a generic value from CBOR events, refusing what a message of ours never holds (see
// TorrentCodec in codecs.hpp). Returning false from an event stops the reader at once.
class CborBuilder {
  public:
    using number_integer_t = Value::number_integer_t;
    using number_unsigned_t = Value::number_unsigned_t;
    using number_float_t = Value::number_float_t;
    using string_t = Value::string_t;
    using binary_t = Value::binary_t;

    bool null() { return put(Value(nullptr)); }
    bool boolean(bool b) { return put(Value(b)); }
    bool number_integer(number_integer_t n) { return put(Value(n)); }
    bool number_unsigned(number_unsigned_t n) { return put(Value(n)); }
    bool number_float(number_float_t n, const string_t&) { return put(Value(n)); }
    bool string(string_t& s) {
        if (!utf8::is_valid(s)) return refuse("a text string is not UTF-8");
        return put(Value(std::move(s)));
    }
    bool binary(binary_t& b) {
        return put(Value::binary(std::move(static_cast<binary_t::container_type&>(b))));
    }

    bool start_object(std::size_t) { return open(Value::object()); }
    bool key(string_t& k) {
        if (!utf8::is_valid(k)) return refuse("a key is not UTF-8");
        Value& object = *stack_.back();
        if (object.size() >= max_map_keys) return refuse("a map has too many keys");
        if (object.contains(k)) return refuse(fmt::format("key `{}` repeated", k));
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        return refuse(e.what());
    }

    Value take() { return std::move(root_); }
    const std::string& error() const { return error_; }

  private:
    bool refuse(std::string why) {
        if (error_.empty()) error_ = std::move(why);
        return false;
    }
    // Places a value at the current position; a pointer to it when it is a container.
    Value* place(Value value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Value& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        return &(parent[key_] = std::move(value));
    }
    bool put(Value value) {
        if (++values_ > max_values) return refuse("more values than a message holds");
        place(std::move(value));
        return true;
    }
    bool open(Value container) {
        if (stack_.size() >= json::max_depth) return refuse("nesting too deep");
        if (++values_ > max_values) return refuse("more values than a message holds");
        stack_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    Value root_;
    std::vector<Value*> stack_;
    std::string key_;
    std::size_t values_ = 0;
    std::string error_;
};

constexpr std::string_view tags[] = {"RequestPiece", "PieceData", "RequestMetadata", "Metadata",
                                     "ListFiles",    "FileList",  "Refused"};
static_assert(std::size(tags) == std::variant_size_v<decltype(TorrentMessage::value)>);

p2p::Result<p2p::Bytes> refuse_to_write(const json::JsonError& error) {
    p2p::log::warn("torrent codec: message not written: {}", error.to_string());
    return p2p::fail(std::make_error_code(std::errc::invalid_argument));
}

p2p::Result<TorrentMessage> refuse_to_read(std::string_view why) {
    p2p::log::warn("torrent codec: message refused: {}", why);
    return p2p::fail(p2p::Errc::protocol_violation);
}

// The tagged value of a message whose fields have a JSON form (all but ListFiles, a bare name,
// and PieceData, which piece_cbor writes).
template <typename Fields>
std::expected<Value, json::JsonError> tagged(std::string_view tag, const Fields& fields) {
    auto body = json::to_generic(fields);
    if (!body) return std::unexpected(std::move(body.error()));
    Value message = Value::object();
    message[std::string(tag)] = std::move(*body);
    return message;
}

// PieceData by hand: its data is a byte string, which the JSON readers do not know.
std::expected<TorrentMessage, std::string> read_piece_data(Value& body) {
    if (!body.is_object()) return std::unexpected(std::string("PieceData: not a map"));
    TorrentMessage::PieceData piece;
    bool have_hash = false, have_index = false, have_data = false;
    for (auto& [key, value] : body.items()) {
        if (key == "info_hash") {
            if (!value.is_string()) return std::unexpected(std::string("info_hash: not a text"));
            piece.info_hash = value.get<std::string>();
            have_hash = true;
        } else if (key == "piece_index") {
            if (json::number_kind(value) != json::NumberKind::NonNegativeInteger) {
                return std::unexpected(std::string("piece_index: not an unsigned integer"));
            }
            piece.piece_index = value.get<std::uint64_t>();
            have_index = true;
        } else if (key == "data") {
            if (!value.is_binary()) return std::unexpected(std::string("data: not a byte string"));
            piece.data = std::move(static_cast<std::vector<std::uint8_t>&>(value.get_binary()));
            have_data = true;
        }
    }
    if (!have_hash) return std::unexpected(std::string("PieceData: missing info_hash"));
    if (!have_index) return std::unexpected(std::string("PieceData: missing piece_index"));
    if (!have_data) return std::unexpected(std::string("PieceData: missing data"));
    return TorrentMessage{std::move(piece)};
}

template <typename Fields>
std::expected<TorrentMessage, std::string> read_fields(std::string_view tag, const Value& body) {
    auto fields = json::from_value<Fields>(body);
    if (!fields) return std::unexpected(fmt::format("{}: {}", tag, fields.error().to_string()));
    return TorrentMessage{std::move(*fields)};
}

std::expected<TorrentMessage, std::string> from_value(Value value) {
    if (value.is_string()) {
        if (value.get_ref<const std::string&>() == "ListFiles") {
            return TorrentMessage{TorrentMessage::ListFiles{}};
        }
        return std::unexpected(
            fmt::format("unknown message {}", quoted_text(value.get<std::string>())));
    }
    if (!value.is_object() || value.size() != 1) {
        return std::unexpected(std::string("a message is a map with one key, or \"ListFiles\""));
    }
    auto entry = value.begin();
    const std::string tag = entry.key();
    Value& body = entry.value();
    if (tag == "RequestPiece") return read_fields<TorrentMessage::RequestPiece>(tag, body);
    if (tag == "PieceData") return read_piece_data(body);
    if (tag == "RequestMetadata") return read_fields<TorrentMessage::RequestMetadata>(tag, body);
    if (tag == "Metadata") return read_fields<TorrentMessage::Metadata>(tag, body);
    if (tag == "ListFiles") {
        if (body.is_null()) return TorrentMessage{TorrentMessage::ListFiles{}};
        return std::unexpected(std::string("ListFiles carries no fields"));
    }
    if (tag == "FileList") return read_fields<TorrentMessage::FileList>(tag, body);
    if (tag == "Refused") return read_fields<TorrentMessage::Refused>(tag, body);
    return std::unexpected(fmt::format("unknown message {}", quoted_text(tag)));
}

}  // namespace

p2p::Result<p2p::Bytes> encode_torrent_message(const TorrentMessage& message) {
    const std::string_view tag = tags[message.value.index()];
    return std::visit(
        [&](const auto& fields) -> p2p::Result<p2p::Bytes> {
            using T = std::decay_t<decltype(fields)>;
            if constexpr (std::is_same_v<T, TorrentMessage::ListFiles>) {
                return Value::to_cbor(Value(std::string(tag)));
            } else if constexpr (std::is_same_v<T, TorrentMessage::PieceData>) {
                auto bytes = piece_cbor::encode(fields);
                if (!bytes) return refuse_to_write(json::JsonError{"info_hash: not UTF-8", {}});
                return std::move(*bytes);
            } else {
                auto value = tagged(tag, fields);
                if (!value) return refuse_to_write(value.error());
                return Value::to_cbor(*value);
            }
        },
        message.value);
}

namespace {

// Any message by the strict generic reader.
p2p::Result<TorrentMessage> decode_generic(p2p::ByteSpan bytes) {
    CborBuilder builder;
    const bool parsed = Value::sax_parse(bytes.begin(), bytes.end(), &builder,
                                         nlohmann::json::input_format_t::cbor, true);
    if (!parsed) {
        return refuse_to_read(builder.error().empty() ? "not a CBOR item" : builder.error());
    }
    auto message = from_value(builder.take());
    if (!message) return refuse_to_read(message.error());
    return std::move(*message);
}

}  // namespace

// Pieces are nearly all the traffic: their usual form is read by hand, anything else by the
// strict generic reader.
p2p::Result<p2p::Bytes> encode_torrent_message(TorrentMessage&& message) {
    auto* piece = std::get_if<TorrentMessage::PieceData>(&message.value);
    if (!piece) return encode_torrent_message(std::as_const(message));
    auto bytes = piece_cbor::encode_in_place(std::move(*piece));
    if (!bytes) return refuse_to_write(json::JsonError{"info_hash: not UTF-8", {}});
    return std::move(*bytes);
}

p2p::Result<TorrentMessage> decode_torrent_message(p2p::ByteSpan bytes) {
    if (auto piece = piece_cbor::decode(bytes)) return TorrentMessage{std::move(*piece)};
    return decode_generic(bytes);
}

p2p::Result<TorrentMessage> decode_torrent_message(p2p::Bytes&& bytes) {
    if (auto piece = piece_cbor::decode_in_place(bytes)) return TorrentMessage{std::move(*piece)};
    return decode_generic(bytes);
}

std::size_t torrent_message_size(const TorrentMessage& message) {
    if (const auto* piece = std::get_if<TorrentMessage::PieceData>(&message.value)) {
        return utf8::is_valid(piece->info_hash) ? piece_cbor::encoded_size(*piece) : 0;
    }
    const auto bytes = encode_torrent_message(message);
    return bytes ? bytes->size() : 0;
}

p2p::Result<p2p::Bytes> TorrentCodec::encode_request(const TorrentMessage& m) const {
    return encode_torrent_message(m);
}
p2p::Result<TorrentMessage> TorrentCodec::decode_request(p2p::ByteSpan b) const {
    return decode_torrent_message(b);
}
p2p::Result<p2p::Bytes> TorrentCodec::encode_response(const TorrentMessage& m) const {
    return encode_torrent_message(m);
}
p2p::Result<TorrentMessage> TorrentCodec::decode_response(p2p::ByteSpan b) const {
    return decode_torrent_message(b);
}
p2p::Result<p2p::Bytes> TorrentCodec::encode_response_buffer(TorrentMessage&& m) const {
    return encode_torrent_message(std::move(m));
}
p2p::Result<TorrentMessage> TorrentCodec::decode_response_buffer(p2p::Bytes&& b) const {
    return decode_torrent_message(std::move(b));
}
std::size_t TorrentCodec::response_size(const TorrentMessage& m) const {
    return torrent_message_size(m);
}
p2p::Bytes TorrentCodec::response_buffer() const {
    return buffers ? buffers->take() : p2p::Bytes{};
}

}  // namespace varnel
