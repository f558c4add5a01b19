// The dialer: parses its options and runs the dialer role (talking to a namespace's peers until
// SIGINT or SIGTERM, or sending one prompt and printing its answer).
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>

#include "varnel/dialer.hpp"
#include "varnel/runtime.hpp"

int main(int argc, char** argv) {
    const auto parsed = varnel::dialer::parse_args({argv + 1, argv + argc}, std::cout, std::cerr);
    if (const auto* exit = std::get_if<varnel::dialer::ExitWith>(&parsed)) return exit->status;
    const auto& args = std::get<varnel::dialer::Args>(parsed);

    std::optional<varnel::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 101;
    }
    return varnel::dialer::run_dialer(runtime->executor(), args);
}
