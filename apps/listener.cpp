// The listener: parses its options and runs the listener role until SIGINT or SIGTERM.
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "varnel/console.hpp"
#include "varnel/listener.hpp"
#include "varnel/runtime.hpp"

int main(int argc, char** argv) {
    const auto parsed = varnel::listener::parse_args({argv + 1, argv + argc}, std::cout, std::cerr);
    if (const auto* exit = std::get_if<varnel::listener::ExitWith>(&parsed)) return exit->status;
    const auto& args = std::get<varnel::listener::Args>(parsed);

    std::optional<varnel::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 101;
    }
    const auto result = varnel::listener::run_listener(runtime->executor(), args);
    if (!result) {
        varnel::console::err(fmt::format("Error: {}", result.error()));
        return 1;
    }
    return 0;
}
