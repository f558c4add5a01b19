// The shard node's command line: the options, their value names, defaults, help texts and
// environment variables.
#include <ostream>

#include "varnel/command_line.hpp"
#include "varnel/kademlia_shard_discovery.hpp"
#include "varnel/node_driver.hpp"
#include "varnel/shard_listener.hpp"

namespace varnel::shard_listener {
namespace {

constexpr const char* about_text =
    "Kademlia Shard Listener - Announces model shards for distributed Llama inference";

}  // namespace

ParsedArgs parse_args(const std::vector<std::string>& arguments, std::ostream& out,
                      std::ostream& err) {
    CLI::App app{about_text, "shard_listener"};
    Args args;
    static_assert(std::string_view("/ip4/127.0.0.1/udp/51820/quic-v1") == node::default_bootstrap);
    app.add_option("--bootstrap", args.bootstrap, "Bootstrap node address (Multiaddr format)")
        ->option_text("BOOTSTRAP")
        ->default_str(args.bootstrap);
    app.add_option("--cluster", args.cluster, "Cluster name for shard discovery")
        ->option_text("CLUSTER")
        ->default_str(args.cluster);
    app.add_option("--shard-id", args.shard_id, "Shard ID for this node (0, 1, 2, ...)")
        ->option_text("SHARD_ID")
        ->envname("LLAMA_SHARD_ID")
        ->transform(cli::decimal<std::uint32_t>());
    app.add_option("--total-shards", args.total_shards, "Total number of shards in cluster")
        ->option_text("TOTAL_SHARDS")
        ->envname("LLAMA_TOTAL_SHARDS")
        ->default_str("4")
        // No more than a registry takes from the network, so every node can read this one.
        ->transform(cli::decimal_at_most<std::uint32_t>(max_total_shards));
    app.add_option("--total-layers", args.total_layers, "Total layers in the model")
        ->option_text("TOTAL_LAYERS")
        ->envname("LLAMA_TOTAL_LAYERS")
        ->default_str("32")
        ->transform(cli::decimal<std::uint32_t>());
    app.add_option("--model-name", args.model_name, "Model name")
        ->option_text("MODEL_NAME")
        ->envname("LLAMA_MODEL_NAME")
        ->default_str(args.model_name);
    app.add_option("--port", args.port, "Listen port (0 for random)")
        ->option_text("PORT")
        ->default_str("0")
        ->transform(cli::decimal<std::uint16_t>());
    app.add_option("--refresh-interval", args.refresh_interval,
                   "Announcement refresh interval in seconds")
        ->option_text("REFRESH_INTERVAL")
        ->default_str("60")
        ->transform(cli::decimal<std::int64_t>());
    app.add_option("--shards-dir", args.shards_dir,
                   "Directory containing GGUF shards to seed via torrent")
        ->option_text("SHARDS_DIR")
        ->envname("LLAMA_SHARDS_DIR")
        ->default_str(args.shards_dir);
    app.add_flag("--enable-torrent", args.enable_torrent,
                 "Enable torrent server to seed all GGUF files");
    if (auto exit = cli::parse(app, arguments, out, err,
                               {{"--bootstrap", std::string(node::bootstrap_long_help)}})) {
        return ExitWith{exit->status};
    }
    return args;
}

}  // namespace varnel::shard_listener
