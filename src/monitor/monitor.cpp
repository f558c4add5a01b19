// The monitor role's options and composed behaviour.
#include "varnel/monitor.hpp"

#include <fmt/format.h>

#include <ostream>

#include "varnel/command_line.hpp"
#include "varnel/node_driver.hpp"

namespace varnel::monitor {
namespace {

constexpr const char* about_text =
    "Network Monitor - Web-based monitoring for Kademlia P2P network";

}  // namespace

ParsedArgs parse_args(const std::vector<std::string>& arguments, std::ostream& out,
                      std::ostream& err) {
    CLI::App app{about_text, "monitor"};
    // The options write into these fields by reference while parsing, so `args` must live until
    // cli::parse returns. An option that is not given leaves its field at the default from Args.
    Args args;
    app.add_option("--listen-addr", args.listen_addr, "Listen address for P2P (default: 0.0.0.0)")
        ->option_text("LISTEN_ADDR");
    app.add_option("--port", args.port, "Listen port for P2P (default: 51820)")
        ->option_text("PORT")
        ->transform(cli::decimal<std::uint16_t>());
    app.add_option("--web-port", args.web_port, "Web server port (default: 8080)")
        ->option_text("WEB_PORT")
        ->transform(cli::decimal<std::uint16_t>());
    // A value here means the program should end with that status, so no Args are returned.
    if (auto exit = cli::parse(app, arguments, out, err)) return ExitWith{exit->status};
    return args;
}

std::string to_string(const BehaviourEvent& event) {
    // The visitor picks the to_string overload that fits the event held.
    return fmt::format("BehaviourEvent: {}",
                       std::visit([](const auto& e) { return to_string(e); }, event));
}

// The swarm must run with the same keypair, as in run_monitor, since the parts take their identity
// from it.
ComposedBehaviour make_behaviour(const p2p::Keypair& keypair) {
    return ComposedBehaviour(Behaviour{
        .kademlia = node::make_kademlia(keypair.peer_id()),
        .identify = node::make_identify(keypair, protocol_version),
        .ping = node::make_ping(),
        .relay = p2p::relay::Behaviour(keypair),
    });
}

}  // namespace varnel::monitor
