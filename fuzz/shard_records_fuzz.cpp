// The shard records that arrive from peers, on arbitrary bytes: a DHT announcement and a
// shard-exchange message must never crash the reader, and whatever is accepted must write back
// to text that reads again to the same record.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "varnel/json.hpp"
#include "varnel/kademlia_shard_discovery.hpp"
#include "varnel/shard_listener.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto announcement = varnel::ShardAnnouncement::from_bytes({data, size})) {
        if (auto bytes = announcement->to_bytes()) {  // fails for texts that are not UTF-8
            auto again = varnel::ShardAnnouncement::from_bytes(*bytes);
            FUZZ_CHECK(again.has_value());
            FUZZ_CHECK(again->to_bytes() == *bytes);
        }
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto message = varnel::TorrentMessage::from_json(text)) {
        if (auto written = message->to_json()) {
            auto again = varnel::TorrentMessage::from_json(*written);
            FUZZ_CHECK(again.has_value());
            FUZZ_CHECK(again->to_json() == *written);
        }
    }
    return 0;
}
