/*
 * Writes and reads one kind of message, a piece of a file, as CBOR without going through a generic
 * JSON value, so large data is not copied more than needed. The form is a map with the single key
 * PieceData, whose value is a map of info_hash, piece_index and data. The data comes last when
 * written, which lets encode_in_place put the header in front of the existing buffer. Both
 * decoders share parse, which leaves the data as a view into the message. An empty result means
 * the input does not fit this form.
 */
#include "piece_cbor.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "varnel/utf8.hpp"

namespace varnel::piece_cbor {
namespace {

// CBOR major types (RFC 8949, 3.1).
constexpr std::uint8_t unsigned_integer = 0;
constexpr std::uint8_t byte_string = 2;
constexpr std::uint8_t text_string = 3;
constexpr std::uint8_t map = 5;

constexpr std::string_view tag = "PieceData";
constexpr std::string_view info_hash_key = "info_hash";
constexpr std::string_view piece_index_key = "piece_index";
constexpr std::string_view data_key = "data";

// An item's head: its major type and argument in the shortest form, as the generic writer
// chooses it.
void put_head(p2p::Bytes& out, std::uint8_t major, std::uint64_t value) {
    // The major type fills the top three bits and the rest holds the value or a width code. A text
    // of length 9 gives the single byte 0x69; a byte string of length 300 gives 0x59 0x01 0x2C.
    const auto type = static_cast<std::uint8_t>(major << 5);
    int width = 0;
    if (value < 24) {
        out.push_back(static_cast<std::uint8_t>(type | value));
        return;
    }
    if (value <= 0xFF) {
        out.push_back(type | 24);
        width = 1;
    } else if (value <= 0xFFFF) {
        out.push_back(type | 25);
        width = 2;
    } else if (value <= 0xFFFFFFFF) {
        out.push_back(type | 26);
        width = 4;
    } else {
        out.push_back(type | 27);
        width = 8;
    }
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_text(p2p::Bytes& out, std::string_view text) {
    put_head(out, text_string, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

// Everything of the message before the piece's bytes.
void put_header(p2p::Bytes& out, const TorrentMessage::PieceData& piece) {
    put_head(out, map, 1);
    put_text(out, tag);
    put_head(out, map, 3);
    put_text(out, info_hash_key);
    put_text(out, piece.info_hash);
    put_text(out, piece_index_key);
    put_head(out, unsigned_integer, piece.piece_index);
    put_text(out, data_key);
    put_head(out, byte_string, piece.data.size());
}

// The size of the head put_head writes for `value`.
std::size_t head_size(std::uint64_t value) {
    // The limits must match those of put_head, or encoded_size would be wrong.
    if (value < 24) return 1;
    if (value <= 0xFF) return 2;
    if (value <= 0xFFFF) return 3;
    if (value <= 0xFFFFFFFF) return 5;
    return 9;
}

std::size_t text_size(std::string_view text) {
    return head_size(text.size()) + text.size();
}

// A cursor over the message that checks the remaining length before each read. A failed read may
// already have moved it past a head, so a caller has to give up and not try another type.
class Reader {
  public:
    explicit Reader(p2p::ByteSpan bytes) : bytes_(bytes) {}

    // The argument of an item of type `major` with a definite argument (additional
    // information 0 to 27); nothing for another type, an indefinite length or the end.
    std::optional<std::uint64_t> head(std::uint8_t major) {
        if (at_ >= bytes_.size() || bytes_[at_] >> 5 != major) return std::nullopt;
        const std::uint8_t info = bytes_[at_++] & 0x1F;
        if (info < 24) return info;
        // 28 to 30 are reserved and 31 marks an indefinite length.
        if (info > 27) return std::nullopt;
        // Codes 24, 25, 26 and 27 mean 1, 2, 4 and 8 bytes, most significant first. A longer form
        // than needed is accepted, although put_head does not write one.
        const std::size_t width = std::size_t{1} << (info - 24);
        if (bytes_.size() - at_ < width) return std::nullopt;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes_[at_++];
        return value;
    }
    // The content of a text or byte string.
    std::optional<p2p::ByteSpan> string(std::uint8_t major) {
        const auto length = head(major);
        // Compared with what is left, not added to at_, so a huge length cannot overflow.
        if (!length || *length > bytes_.size() - at_) return std::nullopt;
        const auto content = bytes_.subspan(at_, static_cast<std::size_t>(*length));
        at_ += content.size();
        return content;
    }
    std::optional<std::string_view> text() {
        const auto content = string(text_string);
        if (!content) return std::nullopt;
        return std::string_view(reinterpret_cast<const char*>(content->data()), content->size());
    }
    bool at_end() const { return at_ == bytes_.size(); }

  private:
    p2p::ByteSpan bytes_;
    std::size_t at_ = 0;
};

// A PieceData of the form `encode` writes, its data still inside the message.
struct Parsed {
    TorrentMessage::PieceData piece;  // without its data
    p2p::ByteSpan data;
};

// Accepts the three keys in any order, but nothing else: an unknown key, a repeated one or bytes
// after the map make it fail.
std::optional<Parsed> parse(p2p::ByteSpan bytes) {
    Reader reader(bytes);
    if (reader.head(map) != 1 || reader.text() != tag || reader.head(map) != 3) return std::nullopt;
    Parsed parsed;
    bool have_hash = false, have_index = false, have_data = false;
    // Three rounds, each of which must set a flag not yet set, so all three fields are present at
    // the end. An unreadable key equals none of the names and falls to the last branch.
    for (int entry = 0; entry < 3; ++entry) {
        const auto key = reader.text();
        if (key == info_hash_key && !have_hash) {
            const auto hash = reader.text();
            if (!hash || !utf8::is_valid(*hash)) return std::nullopt;
            parsed.piece.info_hash = std::string(*hash);
            have_hash = true;
        } else if (key == piece_index_key && !have_index) {
            const auto index = reader.head(unsigned_integer);
            if (!index) return std::nullopt;
            parsed.piece.piece_index = *index;
            have_index = true;
        } else if (key == data_key && !have_data) {
            const auto data = reader.string(byte_string);
            if (!data) return std::nullopt;
            parsed.data = *data;
            have_data = true;
        } else {
            return std::nullopt;
        }
    }
    if (!reader.at_end()) return std::nullopt;
    return parsed;
}

}  // namespace

std::optional<p2p::Bytes> encode(const TorrentMessage::PieceData& piece) {
    if (!utf8::is_valid(piece.info_hash)) return std::nullopt;
    p2p::Bytes out;
    out.reserve(encoded_size(piece));
    put_header(out, piece);
    out.insert(out.end(), piece.data.begin(), piece.data.end());
    return out;
}

// The header is built first, since it needs the size of the data that is then moved out. Inserting
// it shifts the data within its own buffer, without a new allocation if there is room to spare.
// With an invalid info_hash the piece is left as it was.
std::optional<p2p::Bytes> encode_in_place(TorrentMessage::PieceData&& piece) {
    if (!utf8::is_valid(piece.info_hash)) return std::nullopt;
    p2p::Bytes header;
    put_header(header, piece);
    p2p::Bytes out = std::move(piece.data);
    out.insert(out.begin(), header.begin(), header.end());
    return out;
}

// Must follow put_header item by item. With a 64-byte info_hash, index 300 and 1048576 bytes of
// data, the parts before the data are 1 + 10 + 1 + 10 + 66 + 12 + 3 + 5 + 5 = 113 bytes.
std::size_t encoded_size(const TorrentMessage::PieceData& piece) {
    return 1 + text_size(tag) + 1 + text_size(info_hash_key) + text_size(piece.info_hash) +
           text_size(piece_index_key) + head_size(piece.piece_index) + text_size(data_key) +
           head_size(piece.data.size()) + piece.data.size();
}

std::optional<TorrentMessage::PieceData> decode(p2p::ByteSpan bytes) {
    auto parsed = parse(bytes);
    if (!parsed) return std::nullopt;
    parsed->piece.data.assign(parsed->data.begin(), parsed->data.end());
    return std::move(parsed->piece);
}

// Leaves the message untouched when it does not parse, so the caller can still read it another
// way.
std::optional<TorrentMessage::PieceData> decode_in_place(p2p::Bytes& bytes) {
    auto parsed = parse(bytes);
    if (!parsed) return std::nullopt;
    // The data moves to the front of the message's own buffer, which becomes the piece's.
    const std::size_t size = parsed->data.size();
    // memmove because source and target can overlap. The info_hash is already a string of its own,
    // so overwriting the start of the message does not harm it.
    std::memmove(bytes.data(), parsed->data.data(), size);
    bytes.resize(size);
    parsed->piece.data = std::move(bytes);
    return std::move(parsed->piece);
}

}  // namespace varnel::piece_cbor
