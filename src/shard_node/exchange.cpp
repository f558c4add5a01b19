#include "exchange.hpp"

#include <fmt/format.h>

namespace varnel::shard_listener::detail {

void ShardExchange::on_event(TorrentEvent&) {}

asio::awaitable<std::expected<std::filesystem::path, std::string>> ShardExchange::fetch(
    std::shared_ptr<ShardNode>, std::uint32_t shard_id) {
    const auto path = node_.state->shards_dir / shard_file_name(shard_id);
    co_return std::unexpected(fmt::format(
        "Shard file not found: {} (fetching shard files from other nodes is not available)",
        path.string()));
}

}  // namespace varnel::shard_listener::detail
