// The JSON reader on arbitrary bytes: it must never crash, and whatever it accepts must write
// back to text that reads again to the same text. Every record read from outside input is tried
// on the same bytes and, when accepted, must round-trip too.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "varnel/command_protocol.hpp"
#include "varnel/json.hpp"
#include "varnel/kademlia_shard_discovery.hpp"
#include "varnel/message.hpp"
#include "varnel/metrics.hpp"
#include "varnel/node_capabilities.hpp"
#include "varnel/shard_listener.hpp"
#include "varnel/shard_optimization.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

template <typename T>
void round_trip(std::string_view text) {
    auto value = varnel::json::from_text<T>(text);
    if (!value) return;
    auto written = varnel::json::to_text(*value);
    if (!written) return;  // e.g. a text that is not valid UTF-8 after decoding escapes
    auto again = varnel::json::from_text<T>(*written);
    check(again.has_value());
    auto rewritten = varnel::json::to_text(*again);
    check(rewritten.has_value() && *rewritten == *written);
}

// The same for a record with its own tagged form (to_json / from_json).
template <typename T>
void round_trip_tagged(std::string_view text) {
    auto value = T::from_json(text);
    if (!value) return;
    auto written = value->to_json();
    if (!written) return;
    auto again = T::from_json(*written);
    check(again.has_value() && *again == *value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    round_trip<varnel::json::Value>(text);
    round_trip<varnel::Command>(text);
    round_trip<varnel::CommandResponse>(text);
    round_trip<varnel::JsonMessage>(text);
    round_trip<varnel::MetricsRequest>(text);
    round_trip<varnel::MetricsResponse>(text);
    round_trip<varnel::NodeCapabilities>(text);
    round_trip<varnel::ReputationData>(text);
    round_trip<varnel::ShardOptimization>(text);
    round_trip<varnel::ShardAnnouncement>(text);
    round_trip<varnel::ClusterMetadata>(text);
    round_trip_tagged<varnel::TorrentMessage>(text);
    return 0;
}
