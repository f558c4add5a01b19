// The torrent protocol's CBOR messages: every variant both ways, a piece as one byte string,
// and the refusals of a strict reader.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "varnel/codecs.hpp"
#include "varnel/shard_exchange.hpp"
#include "varnel/shard_listener.hpp"

namespace {

using varnel::TorrentCodec;
using varnel::TorrentMessage;
using Value = nlohmann::ordered_json;

// Value is the ordered JSON type, so a map is written with its keys in the order the test lists
// them. The byte-for-byte comparison in WritesPiecesAsTheGenericWriterDoes depends on that order.
p2p::Bytes cbor(const Value& value) {
    return Value::to_cbor(value);
}

TEST(TorrentCodec, EveryVariantRoundTrips) {
    // The sizes agree with the three hashes: 3,000,000 bytes in pieces of 1,048,576 make two full
    // pieces and a last one of 902,848 bytes.
    varnel::TorrentMetadata metadata{
        "ab12",
        "shard-1.gguf",
        3000000,
        1048576,
        {std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c')},
        {"peer"}};
    // The list holds the empty forms beside the filled ones: a piece without data, a file of
    // length 0 and a file list without files. The data bytes include 0 and 255, so neither a
    // terminator nor a sign extension could go unnoticed.
    const std::vector<TorrentMessage> messages = {
        {TorrentMessage::RequestPiece{"ab12", 7}},
        {TorrentMessage::PieceData{"ab12", 7, {0, 1, 2, 255, 0}}},
        {TorrentMessage::PieceData{"ab12", 0, {}}},
        {TorrentMessage::RequestMetadata{"ab12"}},
        {TorrentMessage::Metadata{metadata}},
        {TorrentMessage::ListFiles{}},
        {TorrentMessage::FileList{{{"h1", "shard-0.gguf", 10}, {"h2", "extra.gguf", 0}}}},
        {TorrentMessage::FileList{}},
        {TorrentMessage::Refused{"ab12", "unknown info hash"}},
    };
    const TorrentCodec codec;
    // Each message goes through the request and the response functions alike, whichever side would
    // normally send it. The variant's index in the failure text tells which entry broke.
    for (const auto& message : messages) {
        const auto request = codec.encode_request(message);
        ASSERT_TRUE(request) << message.value.index();
        EXPECT_EQ(codec.decode_request(*request), message) << message.value.index();
        const auto response = codec.encode_response(message);
        ASSERT_TRUE(response);
        EXPECT_EQ(codec.decode_response(*response), message) << message.value.index();
    }
}

// Round trips alone would still pass if writer and reader changed together. Here the generic
// reader looks at the bytes instead, which pins the key names, the byte string for the data and
// the plain text used for a message without fields.
TEST(TorrentCodec, KeepsTheTagsAndKeysWithDataAsAByteString) {
    const auto bytes =
        varnel::encode_torrent_message(TorrentMessage{TorrentMessage::PieceData{"ab", 3, {9, 8}}});
    ASSERT_TRUE(bytes);
    const Value value = Value::from_cbor(*bytes);
    ASSERT_TRUE(value.contains("PieceData"));
    const Value& body = value["PieceData"];
    EXPECT_EQ(body["info_hash"], "ab");
    EXPECT_EQ(body["piece_index"], 3);
    ASSERT_TRUE(body["data"].is_binary());
    EXPECT_EQ(body["data"].get_binary(), (std::vector<std::uint8_t>{9, 8}));
    EXPECT_EQ(Value::from_cbor(
                  *varnel::encode_torrent_message(TorrentMessage{TorrentMessage::ListFiles{}})),
              "ListFiles");
}

// The bound of 128 is room for everything around the data. With a 64-byte hash and index 4095 the
// map heads, keys, hash and index take 108 bytes, and the head of the data takes at most 9 more,
// which makes 117.
TEST(TorrentCodec, AFullPieceFitsTheMessageLimit) {
    const std::vector<std::uint8_t> piece(varnel::torrent_max_piece_size, 0xAB);
    const auto bytes = varnel::encode_torrent_message(
        TorrentMessage{TorrentMessage::PieceData{std::string(64, 'f'), 4095, piece}});
    ASSERT_TRUE(bytes);
    EXPECT_LT(bytes->size(), varnel::torrent_max_piece_size + 128);
    EXPECT_LE(bytes->size(), varnel::torrent_max_message_size);
    const auto back = varnel::decode_torrent_message(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<TorrentMessage::PieceData>(back->value).data, piece);
}

// The CBOR head of an item: major type and argument, in `width` bytes after the first (0 for
// the short form), so tests can write the lengths a generic writer would not choose.
void put_head(p2p::Bytes& out, std::uint8_t major, std::uint64_t value, int width = 0) {
    // The major type fills the top three bits of the first byte, so type 3 (text) becomes 0x60.
    const auto type = static_cast<std::uint8_t>(major << 5);
    // The short form keeps the value in the low five bits and holds only 0 to 23. A larger value
    // needs a width from the caller, since 24 and above have other meanings in those bits.
    if (width == 0) {
        out.push_back(static_cast<std::uint8_t>(type | value));
        return;
    }
    // The low bits 24, 25, 26 and 27 announce an argument of 1, 2, 4 or 8 bytes. The width need
    // not be the smallest that fits, which lets a test write 300 in eight bytes.
    out.push_back(static_cast<std::uint8_t>(type | (width == 1   ? 24
                                                    : width == 2 ? 25
                                                    : width == 4 ? 26
                                                                 : 27)));
    // The argument follows with its highest byte first: 300 in two bytes gives 0x19 0x01 0x2C for
    // an unsigned integer.
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The length goes into the short form, so the text must be under 24 bytes. "PieceData" has nine
// and starts with 0x69.
void put_text(p2p::Bytes& out, std::string_view text) {
    put_head(out, 3, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

// {"PieceData": {...}} with the body's entries as given (each a key and its encoded value).
p2p::Bytes piece_message(const std::vector<std::pair<std::string, p2p::Bytes>>& entries) {
    // 0xA1 opens a map of one entry, whose key is the message's tag and whose value is the body
    // map written below.
    p2p::Bytes out = {0xA1};
    put_text(out, "PieceData");
    // The head counts the entries given, not the distinct keys. A body with a repeated or an
    // absent key is therefore still well-formed CBOR, and a refusal has to come from the rules for
    // messages.
    put_head(out, 5, entries.size());
    for (const auto& [key, value] : entries) {
        put_text(out, key);
        out.insert(out.end(), value.begin(), value.end());
    }
    return out;
}

// Gives a text item alone, in the form piece_message takes for an entry's value.
p2p::Bytes encoded_text(std::string_view text) {
    p2p::Bytes out;
    put_text(out, text);
    return out;
}

// Holds the piece writer to the exact bytes of the JSON library's writer, then checks that the
// size function, the buffer writer and the reader agree with those bytes. An argument up to 23
// sits in the first byte, 24 needs one more byte, 256 two, 65,536 four and 0x100000000 eight.
TEST(TorrentCodec, WritesPiecesAsTheGenericWriterDoes) {
    struct Case {
        std::string info_hash;
        std::uint64_t index;
        std::size_t size;
    };
    // Lengths and indexes at every boundary of CBOR's argument widths.
    const std::vector<Case> cases = {
        {"", 0, 0},
        {"ab", 23, 23},
        {std::string(64, 'f'), 24, 24},
        {std::string(64, 'f'), 255, 255},
        {"h", 256, 256},
        {"h", 65535, 65535},
        {"h", 65536, 65536},
        {"h", 0xFFFFFFFFull, 1},
        {"h", 0x100000000ull, 1048576},
        {"h", UINT64_MAX, 3},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> data(c.size);
        // The multiplier is odd, so the pattern runs through all 256 byte values before it
        // repeats. Data shifted by a few bytes would not compare equal, as it would if every byte
        // were the same.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
        const TorrentMessage message{TorrentMessage::PieceData{c.info_hash, c.index, data}};
        // The keys stand in the order the piece writer uses: hash, index, data. Another order
        // would hold the same values but fail the comparison of bytes.
        const Value generic = {{"PieceData",
                                {{"info_hash", c.info_hash},
                                 {"piece_index", c.index},
                                 {"data", Value::binary(data)}}}};
        const auto bytes = varnel::encode_torrent_message(message);
        ASSERT_TRUE(bytes) << c.size;
        EXPECT_EQ(*bytes, cbor(generic)) << c.size;
        EXPECT_EQ(varnel::torrent_message_size(message), bytes->size()) << c.size;
        // The buffer writer gets a copy, because the message is compared again with what the
        // reader returns. The reader is likewise called with the constant bytes and with a
        // temporary copy, and both must give the same message.
        EXPECT_EQ(TorrentCodec{}.encode_response_buffer(TorrentMessage(message)), *bytes) << c.size;
        EXPECT_EQ(varnel::decode_torrent_message(*bytes), message) << c.size;
        EXPECT_EQ(varnel::decode_torrent_message(p2p::Bytes(*bytes)), message) << c.size;
    }
}

// The data comes last in the encoding, so a writer can move it up within its own allocation and
// put the header in front. The header here takes 111 bytes, which the 128 spare bytes can hold.
TEST(TorrentCodec, WritesAPieceIntoItsOwnBufferWhenItHasRoomForTheHeader) {
    TorrentMessage::PieceData piece{std::string(64, 'f'), 9, std::vector<std::uint8_t>(70000, 3)};
    // The expected bytes are made from a copy while the piece still has its data; further down the
    // piece is moved from.
    const auto expected = varnel::encode_torrent_message(TorrentMessage{piece});
    ASSERT_TRUE(expected);
    // Reserving may move the data to a new allocation, so it has to come before the address is
    // taken.
    piece.data.reserve(piece.data.size() + 128);
    const std::uint8_t* buffer = piece.data.data();
    const auto bytes = TorrentCodec{}.encode_response_buffer(TorrentMessage{std::move(piece)});
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, *expected);
    // Equal bytes would also come from a writer that copies. The same address shows that the
    // result still lives in the piece's allocation.
    EXPECT_EQ(bytes->data(), buffer);
}

TEST(TorrentCodec, TellsTheSizeOfEveryMessageWithoutWritingIt) {
    const std::vector<TorrentMessage> messages = {
        {TorrentMessage::RequestPiece{"ab12", 7}},
        {TorrentMessage::ListFiles{}},
        {TorrentMessage::Refused{"ab12", "unknown info hash"}},
        {TorrentMessage::PieceData{"ab12", 70000, std::vector<std::uint8_t>(70000, 1)}},
    };
    // The size is compared with the length of a real encoding, for a large piece as well as for
    // messages without piece data.
    const TorrentCodec codec;
    for (const auto& message : messages) {
        EXPECT_EQ(codec.response_size(message), codec.encode_response(message)->size())
            << message.value.index();
    }
    // What cannot be written counts as nothing, as its failed encoding does.
    EXPECT_EQ(varnel::torrent_message_size(
                  TorrentMessage{TorrentMessage::PieceData{std::string("\xFF"), 1, {1}}}),
              0u);
}

// The same piece is written in several valid CBOR forms, and all of them must decode to one
// expected message. A reader that knew only the form its own writer produces would fail here.
TEST(TorrentCodec, ReadsPiecesInEveryFormTheGenericReaderTakes) {
    const TorrentMessage expected{TorrentMessage::PieceData{"ab", 300, {1, 2, 3}}};
    // The index 300 is written as 0x19 0x01 0x2C, the shortest form, and again below with an
    // eight-byte argument that starts with six zero bytes.
    p2p::Bytes index;
    put_head(index, 0, 300, 2);
    p2p::Bytes wide_index;
    put_head(wide_index, 0, 300, 8);
    p2p::Bytes data;
    // Three bytes of data have the head 0x43. The wide form below spends four bytes on the same
    // length: 0x5A 0 0 0 3.
    put_head(data, 2, 3);
    data.insert(data.end(), {1, 2, 3});
    p2p::Bytes wide_data;
    put_head(wide_data, 2, 3, 4);
    wide_data.insert(wide_data.end(), {1, 2, 3});
    // 0x5F opens the byte string, 0x41 and 0x42 lead chunks of one and two bytes, and 0xFF closes
    // it. Joined, the chunks are 1, 2, 3.
    const p2p::Bytes chunked_data = {0x5F, 0x41, 1, 0x42, 2, 3, 0xFF};  // indefinite length
    const p2p::Bytes hash = encoded_text("ab");
    struct Case {
        std::string name;
        p2p::Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"keys in order",
         piece_message({{"info_hash", hash}, {"piece_index", index}, {"data", data}})},
        {"keys reversed",
         piece_message({{"data", data}, {"piece_index", index}, {"info_hash", hash}})},
        {"wide integer and length",
         piece_message({{"info_hash", hash}, {"piece_index", wide_index}, {"data", wide_data}})},
        {"data in chunks",
         piece_message({{"info_hash", hash}, {"piece_index", index}, {"data", chunked_data}})},
        {"a key of no use",
         piece_message(
             {{"info_hash", hash}, {"piece_index", index}, {"data", data}, {"note", hash}})},
    };
    // Both ways of reading get the same bytes. The buffer reader receives a copy, so the case
    // stays whole.
    for (const auto& c : cases) {
        EXPECT_EQ(varnel::decode_torrent_message(c.bytes), expected) << c.name;
        EXPECT_EQ(TorrentCodec{}.decode_response_buffer(p2p::Bytes(c.bytes)), expected) << c.name;
    }
}

// Each case must fail with the same protocol error from both readers, whether the bytes are broken
// CBOR or sound CBOR that is no message.
TEST(TorrentCodec, RefusesWhatIsNotAMessage) {
    const Value piece = {
        {"PieceData", {{"info_hash", "ab"}, {"piece_index", 1}, {"data", Value::binary({1, 2})}}}};
    p2p::Bytes trailing = cbor(piece);
    // The added byte is a complete item by itself, the integer 0. A reader that stops after the
    // first item would accept the message without noticing it.
    trailing.push_back(0x00);
    // A map of two entries under the same key "info_hash" (CBOR allows writing it).
    p2p::Bytes repeated = {0xA1, 0x6F};
    // 0x6F announces 15 bytes of text, the length of "RequestMetadata". The heads further down
    // work alike: 0x69 for the nine bytes of "info_hash" and 0x61 for the single "x".
    for (char c : std::string("RequestMetadata")) repeated.push_back(static_cast<std::uint8_t>(c));
    repeated.push_back(0xA2);
    for (int i = 0; i < 2; ++i) {
        repeated.push_back(0x69);
        for (char c : std::string("info_hash")) repeated.push_back(static_cast<std::uint8_t>(c));
        repeated.push_back(0x61);
        repeated.push_back('x');
    }
    // 0x81 is an array of one item, so each byte goes one level deeper until the final 0. A reader
    // that recursed without a limit could run out of stack here.
    p2p::Bytes deep(200000, 0x81);  // arrays nested 200,000 deep
    deep.push_back(0x00);
    // After the 0xC0 tag comes the text "ListFiles", which is a valid message when it stands
    // alone. The tag is the only reason to refuse it.
    const p2p::Bytes tagged = {0xC0, 0x69, 'L', 'i', 's', 't', 'F', 'i', 'l', 'e', 's'};
    // The shape and the keys are right; only the last text is bad, one byte long and holding 0xFF,
    // which never occurs in UTF-8.
    const p2p::Bytes bad_utf8 = {0xA1, 0x6F, 'R', 'e', 'q', 'u', 'e', 's',  't',  'M',
                                 'e',  't',  'a', 'd', 'a', 't', 'a', 0xA1, 0x69, 'i',
                                 'n',  'f',  'o', '_', 'h', 'a', 's', 'h',  0x61, 0xFF};
    const p2p::Bytes piece_data_twice = piece_message(
        {{"info_hash", encoded_text("ab")}, {"data", {0x41, 1}}, {"data", {0x41, 2}}});
    p2p::Bytes piece_trailing = piece_message(
        {{"info_hash", encoded_text("ab")}, {"piece_index", {0x01}}, {"data", {0x41, 1}}});
    piece_trailing.push_back(0x00);
    struct Case {
        std::string name;
        p2p::Bytes bytes;
    };
    // Some hand-written values are easy to misread: 0x20 is the integer -1, 0x40 an empty byte
    // string, and 0x45 announces five bytes where two follow. The bare name "RequestPiece" is a
    // known tag, but that message needs fields.
    const std::vector<Case> cases = {
        {"empty", {}},
        {"not CBOR", {0xFF, 0xFF}},
        {"unknown tag", cbor({{"Hello", nullptr}})},
        {"unknown bare name", cbor("RequestPiece")},
        {"two tags", cbor({{"ListFiles", nullptr}, {"RequestMetadata", {{"info_hash", "a"}}}})},
        {"a number", cbor(5)},
        {"missing field", cbor({{"RequestPiece", {{"info_hash", "ab"}}}})},
        {"negative index", cbor({{"RequestPiece", {{"info_hash", "ab"}, {"piece_index", -1}}}})},
        {"data as numbers",
         cbor({{"PieceData", {{"info_hash", "ab"}, {"piece_index", 1}, {"data", {1, 2}}}}})},
        {"hash as bytes", cbor({{"RequestMetadata", {{"info_hash", Value::binary({1})}}}})},
        {"ListFiles with fields", cbor({{"ListFiles", {{"x", 1}}}})},
        {"bytes after the message", trailing},
        {"repeated key", repeated},
        {"nesting too deep", deep},
        {"a CBOR tag", tagged},
        {"text that is not UTF-8", bad_utf8},
        {"piece: data twice", piece_data_twice},
        {"piece: hash not UTF-8",
         piece_message({{"info_hash", {0x61, 0xFF}}, {"piece_index", {0x01}}, {"data", {0x40}}})},
        {"piece: negative index",
         piece_message(
             {{"info_hash", encoded_text("ab")}, {"piece_index", {0x20}}, {"data", {0x40}}})},
        {"piece: data as text", piece_message({{"info_hash", encoded_text("ab")},
                                               {"piece_index", {0x01}},
                                               {"data", encoded_text("x")}})},
        {"piece: data longer than the message",
         piece_message(
             {{"info_hash", encoded_text("ab")}, {"piece_index", {0x01}}, {"data", {0x45, 1, 2}}})},
        {"piece: missing data",
         piece_message({{"info_hash", encoded_text("ab")}, {"piece_index", {0x01}}})},
        {"piece: bytes after it", piece_trailing},
    };
    // The assertions on failure come before each use of error(), since there is an error to read
    // only when decoding failed.
    for (const auto& c : cases) {
        const auto decoded = varnel::decode_torrent_message(c.bytes);
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_EQ(decoded.error(), p2p::make_error_code(p2p::Errc::protocol_violation)) << c.name;
        const auto from_buffer = TorrentCodec{}.decode_response_buffer(p2p::Bytes(c.bytes));
        ASSERT_FALSE(from_buffer) << c.name;
        EXPECT_EQ(from_buffer.error(), decoded.error()) << c.name;
    }
}

// A message's values are bounded as well as its bytes: each value read costs tens of bytes of
// memory, however short it is on the wire. The Metadata of the most pieces a downloader accepts
// reads; a list of empty hashes only a little longer is refused.
TEST(TorrentCodec, ReadsTheLargestMetadataAndRefusesMoreValues) {
    constexpr std::uint64_t most = varnel::exchange::max_piece_count;
    // The total size is the piece count times the piece length, so the metadata is consistent in
    // itself, and each hash has its full 64 characters. This makes it a realistic largest message,
    // not only a long list.
    const TorrentMessage largest{TorrentMessage::Metadata{
        varnel::TorrentMetadata{"ab12",
                                "shard-0.gguf",
                                most * 1048576,
                                1048576,
                                std::vector<std::string>(most, std::string(64, 'a')),
                                {}}}};
    const auto bytes = varnel::encode_torrent_message(largest);
    ASSERT_TRUE(bytes);
    EXPECT_LE(bytes->size(), varnel::torrent_max_message_size);
    EXPECT_EQ(varnel::decode_torrent_message(*bytes), largest);

    // An empty hash takes one byte on the wire, while a full one takes 66. This message is thus
    // far shorter than the one accepted above, and a limit on bytes alone would let it through.
    const TorrentMessage longer{TorrentMessage::Metadata{varnel::TorrentMetadata{
        "ab12", "shard-0.gguf", 0, 16384, std::vector<std::string>(most + 64), {}}}};
    const auto empty_hashes = varnel::encode_torrent_message(longer);
    // The writer does not apply the reader's bound on values, so the encoding succeeds and the
    // refusal comes from decoding.
    ASSERT_TRUE(empty_hashes);
    const auto decoded = varnel::decode_torrent_message(*empty_hashes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), p2p::make_error_code(p2p::Errc::protocol_violation));
}

// Unwritable text is the caller's mistake, so the error is invalid_argument and not the protocol
// violation that readers report. The general writer and the buffer writer for pieces must both
// refuse it.
TEST(TorrentCodec, RefusesToWriteTextThatIsNotUtf8) {
    const auto bytes = varnel::encode_torrent_message(
        TorrentMessage{TorrentMessage::RequestMetadata{std::string("\xFF\xFE")}});
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), std::make_error_code(std::errc::invalid_argument));
    const auto piece = TorrentCodec{}.encode_response_buffer(
        TorrentMessage{TorrentMessage::PieceData{std::string("\xFF"), 1, {1}}});
    ASSERT_FALSE(piece);
    EXPECT_EQ(piece.error(), std::make_error_code(std::errc::invalid_argument));
}

}  // namespace

namespace {

TEST(TorrentCodec, LendsTheBuffersADownloadGaveBackUpToTheirBound) {
    EXPECT_EQ(TorrentCodec{}.response_buffer().capacity(), 0u);  // none without a store

    // The store is shared through a pointer, so buffers can be given back and taken out even
    // though the codec itself is const.
    const TorrentCodec codec{.buffers = std::make_shared<varnel::PieceBuffers>(2)};
    EXPECT_EQ(codec.response_buffer().capacity(), 0u);
    std::vector<const std::uint8_t*> given;
    for (std::size_t size : {100, 200, 300}) {
        p2p::Bytes buffer(size, 0x11);
        // The address is noted before the buffer is moved away. Moving a vector keeps its
        // allocation, so the address later tells which buffer came back.
        given.push_back(buffer.data());
        codec.buffers->give(std::move(buffer));
    }
    codec.buffers->give(p2p::Bytes{});     // nothing to keep
    EXPECT_EQ(codec.buffers->size(), 2u);  // the third was freed
    // The last kept comes first, with its size as given back.
    const auto first = codec.response_buffer();
    // The buffers of 100 and 200 bytes fill the store and the one of 300 finds no room. The
    // 200-byte buffer therefore comes out first, then the 100-byte one, and after that the store
    // is empty.
    EXPECT_EQ(first.data(), given[1]);
    EXPECT_EQ(first.size(), 200u);
    EXPECT_EQ(codec.response_buffer().data(), given[0]);
    EXPECT_EQ(codec.response_buffer().capacity(), 0u);
}

}  // namespace
