// The torrent protocol's CBOR messages: every variant both ways, a piece as one byte string,
// and the refusals of a strict reader.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "varnel/codecs.hpp"
#include "varnel/shard_listener.hpp"

namespace {

using varnel::TorrentCodec;
using varnel::TorrentMessage;
using Value = nlohmann::ordered_json;

p2p::Bytes cbor(const Value& value) {
    return Value::to_cbor(value);
}

TEST(TorrentCodec, EveryVariantRoundTrips) {
    varnel::TorrentMetadata metadata{
        "ab12",
        "shard-1.gguf",
        3000000,
        1048576,
        {std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c')},
        {"peer"}};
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
    for (const auto& message : messages) {
        const auto request = codec.encode_request(message);
        ASSERT_TRUE(request) << message.value.index();
        EXPECT_EQ(codec.decode_request(*request), message) << message.value.index();
        const auto response = codec.encode_response(message);
        ASSERT_TRUE(response);
        EXPECT_EQ(codec.decode_response(*response), message) << message.value.index();
    }
}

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

TEST(TorrentCodec, RefusesWhatIsNotAMessage) {
    const Value piece = {
        {"PieceData", {{"info_hash", "ab"}, {"piece_index", 1}, {"data", Value::binary({1, 2})}}}};
    p2p::Bytes trailing = cbor(piece);
    trailing.push_back(0x00);
    // A map of two entries under the same key "info_hash" (CBOR allows writing it).
    p2p::Bytes repeated = {0xA1, 0x6F};
    for (char c : std::string("RequestMetadata")) repeated.push_back(static_cast<std::uint8_t>(c));
    repeated.push_back(0xA2);
    for (int i = 0; i < 2; ++i) {
        repeated.push_back(0x69);
        for (char c : std::string("info_hash")) repeated.push_back(static_cast<std::uint8_t>(c));
        repeated.push_back(0x61);
        repeated.push_back('x');
    }
    p2p::Bytes deep(200000, 0x81);  // arrays nested 200,000 deep
    deep.push_back(0x00);
    const p2p::Bytes tagged = {0xC0, 0x69, 'L', 'i', 's', 't', 'F', 'i', 'l', 'e', 's'};
    const p2p::Bytes bad_utf8 = {0xA1, 0x6F, 'R', 'e', 'q', 'u', 'e', 's',  't',  'M',
                                 'e',  't',  'a', 'd', 'a', 't', 'a', 0xA1, 0x69, 'i',
                                 'n',  'f',  'o', '_', 'h', 'a', 's', 'h',  0x61, 0xFF};
    struct Case {
        std::string name;
        p2p::Bytes bytes;
    };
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
    };
    for (const auto& c : cases) {
        const auto decoded = varnel::decode_torrent_message(c.bytes);
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_EQ(decoded.error(), p2p::make_error_code(p2p::Errc::protocol_violation)) << c.name;
    }
}

TEST(TorrentCodec, RefusesToWriteTextThatIsNotUtf8) {
    const auto bytes = varnel::encode_torrent_message(
        TorrentMessage{TorrentMessage::RequestMetadata{std::string("\xFF\xFE")}});
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), std::make_error_code(std::errc::invalid_argument));
}

}  // namespace
