// Every record of the library that lists its fields: written and read back it is the same
// record, and each listed field is required on reading unless it is optional.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "varnel/command_protocol.hpp"
#include "varnel/json.hpp"
#include "varnel/kademlia_shard_discovery.hpp"
#include "varnel/message.hpp"
#include "varnel/metrics.hpp"
#include "varnel/monitor.hpp"
#include "varnel/node_capabilities.hpp"
#include "varnel/protocol_logging.hpp"
#include "varnel/shard_listener.hpp"
#include "varnel/shard_optimization.hpp"

namespace varnel {
namespace {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename Record>
class JsonRecord : public testing::Test {};

using Records = testing::Types<
    Command, CommandResponse, NodeWeights, NodeCapabilities, ReputationData, ShardCapabilities,
    ShardAnnouncement, ClusterMetadata, JsonMessage, PeerMetrics, MetricsRequest, MetricsResponse,
    ShardOptimization, ConnectionLog, TransactionLog, TorrentFileInfo, TorrentMetadata,
    TorrentMessage::RequestPiece, TorrentMessage::PieceData, TorrentMessage::RequestMetadata,
    TorrentMessage::Metadata, TorrentMessage::FileList, TorrentMessage::Refused, monitor::NodeInfo,
    monitor::ConnectionEvent, monitor::OpenConnection, monitor::DhtLookup, monitor::ShardView,
    monitor::ClusterView, monitor::NetworkMetrics, monitor::NetworkState>;
TYPED_TEST_SUITE(JsonRecord, Records);

// One test a record, so that each record's reading and writing is compiled once here.
TYPED_TEST(JsonRecord, WritesItsFieldsInOrderReadsThemBackAndRequiresAllButOptionalOnes) {
    const TypeParam record{};
    const auto text = json::to_text(record);
    ASSERT_TRUE(text) << text.error().to_string();

    const auto object = nlohmann::ordered_json::parse(*text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    std::vector<std::string> listed;
    std::apply([&](const auto&... f) { (listed.emplace_back(f.name), ...); },
               TypeParam::json_fields());
    EXPECT_EQ(keys, listed);

    const auto back = json::from_text<TypeParam>(*text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_TRUE(*back == record);

    const auto missing = [&](const auto& f) {
        using Member = std::remove_cvref_t<decltype(record.*(f.member))>;
        auto without = object;
        without.erase(std::string(f.name));
        const auto read = json::from_text<TypeParam>(without.dump());
        if constexpr (IsOptional<Member>::value) {
            EXPECT_TRUE(read) << f.name;
        } else if (read) {
            ADD_FAILURE() << f.name << " read although missing";
        } else {
            EXPECT_EQ(read.error().to_string(),
                      "missing field `" + std::string(f.name) + "` at line 1 column 1");
        }
    };
    std::apply([&](const auto&... f) { (missing(f), ...); }, TypeParam::json_fields());
}

}  // namespace
}  // namespace varnel
