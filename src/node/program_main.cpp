#include "varnel/program_main.hpp"

#include <cstdio>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "varnel/console.hpp"
#include "varnel/runtime.hpp"

namespace varnel::program_detail {

int run_with_runtime(const std::function<int(asio::any_io_executor)>& run) {
    std::optional<Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 101;
    }
    return run(runtime->executor());
}

int exit_status(const std::expected<void, std::string>& outcome) {
    if (outcome) return 0;
    console::err(fmt::format("Error: {}", outcome.error()));
    return 1;
}

}  // namespace varnel::program_detail
