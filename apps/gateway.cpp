// The gateway: parses its options and serves the OpenAI-compatible API of a cluster until
// SIGINT or SIGTERM.
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "varnel/console.hpp"
#include "varnel/gateway.hpp"
#include "varnel/runtime.hpp"

int main(int argc, char** argv) {
    std::optional<varnel::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 101;
    }
    const auto parsed = varnel::gateway::parse_args({argv + 1, argv + argc}, std::cout, std::cerr);
    if (const auto* exit = std::get_if<varnel::gateway::ExitWith>(&parsed)) return exit->status;
    const auto result =
        varnel::gateway::run_gateway(runtime->executor(), std::get<varnel::gateway::Args>(parsed));
    if (!result) {
        varnel::console::err(fmt::format("Error: {}", result.error()));
        return 1;
    }
    return 0;
}
