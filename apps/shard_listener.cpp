// The shard node: parses its options and runs the shard node role until SIGINT or SIGTERM.
#include "varnel/shard_listener.hpp"
#include "varnel/program_main.hpp"

int main(int argc, char** argv) {
    return varnel::program_main(argc, argv, varnel::shard_listener::parse_args,
                                varnel::shard_listener::run_shard_node);
}
