// Option parsing shared by every node program: CLI11 set up the same way for each, so help,
// usage errors, number checks and environment fallbacks behave alike in all of them.
//
//     CLI::App app{about, "shard_listener"};
//     app.add_option("--port", args.port, "Listen port (0 for random)")
//         ->option_text("PORT")->transform(cli::decimal<std::uint16_t>());
//     if (auto exit = cli::parse(app, arguments, out, err, {{"--bootstrap", long_help}})) ...
//
// Include it only where a program's options are defined: it brings CLI11 in.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include <CLI/CLI.hpp>

#include "varnel/parsed_args.hpp"

namespace varnel::cli {

// What parsing decided when the program is not to run: the status to exit with (0 after
// help, 2 after a usage error), the texts already written.
using varnel::ExitWith;

// Parses `arguments` (without the program name) into `app`. `-h` prints the about text and
// each option's one-line help; `--help` the same with each option's paragraph from
// `long_help` (option name → text) after an empty line. A usage error prints
// "error: {what}", the usage line and a hint on `err`. Nothing when the program is to run.
std::optional<ExitWith> parse(CLI::App& app, const std::vector<std::string>& arguments,
                              std::ostream& out, std::ostream& err,
                              const std::map<std::string, std::string>& long_help = {});

namespace detail {
// Checks that `text` is a decimal integer within [min, max] (a leading '-' only when min < 0)
// and strips leading zeros so CLI11's conversion, which would read "010" as octal, reads it
// as ten. Returns the error text, empty when the value is good.
std::string check_decimal(std::string& text, std::int64_t min, std::uint64_t max);
// Checks that `text` is a finite decimal floating-point number (an exponent allowed; no
// hexadecimal, infinity or NaN).
std::string check_float(const std::string& text);
}  // namespace detail

// A transform for an option of integer type T: decimal digits only, within T's range.
template <typename T>
CLI::Validator decimal() {
    static_assert(std::is_integral_v<T>);
    return CLI::Validator(
        [](std::string& text) {
            return detail::check_decimal(text,
                                         static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                                         static_cast<std::uint64_t>(std::numeric_limits<T>::max()));
        },
        "", "decimal");
}

// The same for an unsigned option with a limit of its own below its type's: decimal digits only,
// from 0 to `max` ("'5000' is not a decimal number from 0 to 4096" otherwise).
template <typename T>
CLI::Validator decimal_at_most(T max) {
    static_assert(std::is_integral_v<T> && std::is_unsigned_v<T>);
    return CLI::Validator(
        [max](std::string& text) {
            return detail::check_decimal(text, 0, static_cast<std::uint64_t>(max));
        },
        "", "decimal");
}

// A check for an option of floating-point type: a finite decimal number.
inline CLI::Validator decimal_float() {
    return CLI::Validator([](std::string& text) { return detail::check_float(text); }, "",
                          "decimal float");
}

}  // namespace varnel::cli
