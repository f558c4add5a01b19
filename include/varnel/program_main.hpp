// The main() of every node program: parse the options, build the run time, run the role.
//
//     int main(int argc, char** argv) {
//         return varnel::program_main(argc, argv, varnel::listener::parse_args,
//                                     varnel::listener::run_listener);
//     }
//
// The options come first: help and usage errors exit with their status (0, 2) before anything
// else runs. Then the Runtime is built ("Failed building the Runtime: {}" on standard error and
// exit status 101 when its threads cannot start) and `run(executor, args)` runs the role. A role
// that returns an error text has it printed as "Error: {}" on standard error (exit status 1,
// 0 after success); one that returns an exit status gives the program's.
//
// Include it only in a program's own source: it brings <iostream> in.
#pragma once

#include <expected>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "varnel/parsed_args.hpp"

namespace varnel {
namespace program_detail {

// Builds the Runtime and returns run(executor); 101 when the Runtime cannot be built.
int run_with_runtime(const std::function<int(asio::any_io_executor)>& run);

// 0 for success; prints "Error: {error}" on standard error and returns 1 otherwise.
int exit_status(const std::expected<void, std::string>& outcome);
inline int exit_status(int status) {
    return status;
}

}  // namespace program_detail

template <typename Args, typename Run>
int program_main(int argc, char** argv,
                 ParsedArgs<Args> (*parse_args)(const std::vector<std::string>&, std::ostream&,
                                                std::ostream&),
                 Run run) {
    const ParsedArgs<Args> parsed = parse_args({argv + 1, argv + argc}, std::cout, std::cerr);
    if (const auto* exit = std::get_if<ExitWith>(&parsed)) return exit->status;
    const Args& args = std::get<Args>(parsed);
    return program_detail::run_with_runtime([&](asio::any_io_executor executor) {
        return program_detail::exit_status(run(std::move(executor), args));
    });
}

}  // namespace varnel
