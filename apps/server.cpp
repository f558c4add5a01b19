// The bootstrap node: parses its options and runs the relay server role until the process ends.
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "varnel/console.hpp"
#include "varnel/runtime.hpp"
#include "varnel/server.hpp"

int main(int argc, char** argv) {
    std::optional<varnel::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 101;
    }

    const auto parsed = varnel::server::parse_args({argv + 1, argv + argc}, std::cout, std::cerr);
    if (const auto* exit = std::get_if<varnel::server::ExitWith>(&parsed)) return exit->status;
    const auto& args = std::get<varnel::server::Args>(parsed);

    const auto result =
        varnel::server::run_bootstrap(runtime->executor(), args.listen_addr, args.port);
    if (!result) {
        varnel::console::err(fmt::format("Error: {}", result.error()));
        return 1;
    }
    return 0;
}
