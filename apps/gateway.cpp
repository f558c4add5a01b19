// The gateway: parses its options and serves the OpenAI-compatible API of a cluster until
// SIGINT or SIGTERM.
#include "varnel/gateway.hpp"
#include "varnel/program_main.hpp"

int main(int argc, char** argv) {
    return varnel::program_main(argc, argv, varnel::gateway::parse_args,
                                varnel::gateway::run_gateway);
}
