// The bootstrap node: parses its options and runs the relay server role until the process ends.
#include "varnel/server.hpp"
#include "varnel/program_main.hpp"

int main(int argc, char** argv) {
    namespace role = varnel::server;
    return varnel::program_main(
        argc, argv, role::parse_args, [](asio::any_io_executor executor, const role::Args& args) {
            return role::run_bootstrap(std::move(executor), args.listen_addr, args.port);
        });
}
