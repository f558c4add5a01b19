/*
 * Turns the gateway's command line into an Args value, or into an exit status when the program
 * should stop there. Each option is bound to a field of Args, so the parser writes straight into
 * the struct; only the strategy goes through a local string first and becomes an enum value after
 * parsing. Options must be registered before cli::parse() runs, and the result is read only once
 * it reports no exit. The two streams are handed to cli::parse(), and nothing else here writes to
 * them.
 */
#include <ostream>

#include "varnel/command_line.hpp"
#include "varnel/gateway.hpp"
#include "varnel/node_driver.hpp"

namespace varnel::gateway {
namespace {

constexpr const char* about_text =
    "Cluster Gateway - OpenAI-compatible HTTP API in front of the shard nodes of a cluster";

}  // namespace

ParsedArgs parse_args(const std::vector<std::string>& arguments, std::ostream& out,
                      std::ostream& err) {
    // The app keeps references to args and strategy, so both must stay alive and in place until
    // cli::parse() has returned.
    CLI::App app{about_text, "gateway"};
    Args args;
    // Defaults are set before parsing because an option that is not given leaves its variable
    // untouched. The defaults quoted in the help texts are plain words, so a changed default must
    // be changed there too.
    args.bootstrap = std::string(node::default_bootstrap);
    std::string strategy = "adaptive";
    app.add_option("--bootstrap", args.bootstrap, "Bootstrap node address (Multiaddr format)")
        ->option_text("BOOTSTRAP");
    app.add_option("--cluster", args.cluster, "Cluster name for shard discovery")
        ->option_text("CLUSTER");
    app.add_option("--http-addr", args.http_addr,
                   "Address the HTTP API listens on (default: 127.0.0.1; another address without "
                   "--api-key-file prints a warning)")
        ->option_text("HTTP_ADDR");
    app.add_option("--http-port", args.http_port,
                   "Port of the HTTP API (default: 8000; 0 for random)")
        ->option_text("HTTP_PORT")
        ->transform(cli::decimal<std::uint16_t>());
    app.add_option("--port", args.port, "Listen port of the node (QUIC; 0 for random)")
        ->option_text("PORT")
        ->transform(cli::decimal<std::uint16_t>());
    app.add_option("--api-key-file", args.api_key_file,
                   "File holding the API key that requests must send as 'Authorization: Bearer "
                   "KEY' (default: none, no key asked)")
        ->option_text("API_KEY_FILE");
    app.add_option(
           "--request-timeout-seconds", args.request_timeout_seconds,
           "How long a request may take in all before it is answered with 504 (default: 120)")
        ->option_text("REQUEST_TIMEOUT_SECONDS")
        ->transform(cli::decimal<std::uint64_t>());
    app.add_option("--wait-seconds", args.wait_seconds,
                   "How long a request waits for a node of its model, or for a complete pipeline, "
                   "before the strategy answers 503 or falls back (default: 10)")
        ->option_text("WAIT_SECONDS")
        ->transform(cli::decimal<std::uint64_t>());
    app.add_option(
           "--strategy", strategy,
           "When the pipeline is incomplete: wait (until --wait-seconds, then 503), fallback "
           "(one capable node at once) or adaptive (wait, then one node) (default: adaptive)")
        ->option_text("STRATEGY")
        ->check(CLI::IsMember({"wait", "fallback", "adaptive"}));
    app.add_option(
           "--fragment-bytes", args.fragment_bytes,
           "Prompts longer than this are split over several nodes (default: 32768; 0 never)")
        ->option_text("FRAGMENT_BYTES")
        ->transform(cli::decimal<std::uint64_t>());
    app.add_option("--max-queued", args.max_queued,
                   "Requests that may wait at once; more are answered with 503 (default: 256)")
        ->option_text("MAX_QUEUED")
        ->transform(cli::decimal<std::uint32_t>());
    app.add_option("--max-body-bytes", args.max_body_bytes,
                   "Largest request body taken (default: 1048576)")
        ->option_text("MAX_BODY_BYTES")
        ->transform(cli::decimal<std::uint64_t>());
    // A value here means the run ends now with that status, and args may be only partly filled, so
    // it is not returned.
    if (auto exit = cli::parse(app, arguments, out, err,
                               {{"--bootstrap", std::string(node::bootstrap_long_help)}})) {
        return ExitWith{exit->status};
    }
    // IsMember has already refused other words, so the last branch stands for "adaptive" alone,
    // whether typed or left as the default. A new strategy needs an entry in that list and a
    // branch here.
    args.strategy = strategy == "wait"       ? Strategy::Wait
                    : strategy == "fallback" ? Strategy::Fallback
                                             : Strategy::Adaptive;
    return args;
}

}  // namespace varnel::gateway
