// The shard node: parses its options and runs the shard node role until SIGINT or SIGTERM.
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "varnel/console.hpp"
#include "varnel/runtime.hpp"
#include "varnel/shard_listener.hpp"

int main(int argc, char** argv) {
    namespace role = varnel::shard_listener;
    std::optional<varnel::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 101;
    }

    const auto parsed = role::parse_args({argv + 1, argv + argc}, std::cout, std::cerr);
    if (const auto* exit = std::get_if<role::ExitWith>(&parsed)) return exit->status;

    const auto result = role::run_shard_node(runtime->executor(), std::get<role::Args>(parsed));
    if (!result) {
        varnel::console::err(fmt::format("Error: {}", result.error()));
        return 1;
    }
    return 0;
}
