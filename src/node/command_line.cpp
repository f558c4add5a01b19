#include "varnel/command_line.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace varnel::cli {
namespace detail {

std::string check_decimal(std::string& text, std::int64_t min, std::uint64_t max) {
    const auto refuse = [&] {
        return min < 0 ? fmt::format("'{}' is not a decimal integer from {} to {}", text, min, max)
                       : fmt::format("'{}' is not a decimal number from 0 to {}", text, max);
    };
    const bool negative = !text.empty() && text.front() == '-';
    const std::string_view digits = std::string_view(text).substr(negative ? 1 : 0);
    if (digits.empty() || (negative && min >= 0) ||
        !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        return refuse();
    }
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return refuse();
    if (negative ? magnitude > static_cast<std::uint64_t>(-(min + 1)) + 1 : magnitude > max) {
        return refuse();
    }
    // CLI11 converts with base 0, which takes a leading zero for octal.
    text = (negative && magnitude != 0 ? "-" : "") + std::to_string(magnitude);
    return {};
}

std::string check_float(const std::string& text) {
    const auto refuse = [&] { return fmt::format("'{}' is not a decimal number", text); };
    if (text.empty() || text.find_first_of("xXnNiI") != std::string::npos) return refuse();
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) {
        return refuse();
    }
    return {};
}

}  // namespace detail

namespace {

// An option's value as its help shows it: its value name (PORT), else its type (TEXT).
std::string value_name(const CLI::Option& option) {
    return option.get_option_text().empty() ? option.get_type_name() : option.get_option_text();
}

// How many times `arguments` give the option `name` ("--port 1" or "--port=1").
std::size_t times_given(const std::vector<std::string>& arguments, const std::string& name) {
    return static_cast<std::size_t>(
        std::ranges::count_if(arguments, [&](const std::string& argument) {
            return argument == name || argument.starts_with(name + "=");
        }));
}

// The usage error's text, naming the option and its value: "--port: PORT is missing", "--port:
// given 2 times, it takes one PORT", "unknown option '-p'". CLI11's own text otherwise (the
// checks' texts are ours already).
std::string usage_error(const CLI::App& app, const CLI::ParseError& error,
                        const std::vector<std::string>& arguments) {
    const std::string text = error.what();
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error)) {
        // Its text starts with the option's name; what went wrong is read off the arguments.
        const std::string name = text.substr(0, text.find(": "));
        if (const CLI::Option* option = app.get_option_no_throw(name)) {
            const std::size_t given = times_given(arguments, name);
            if (given > 1 && option->get_items_expected_max() <= 1) {
                return fmt::format("{}: given {} times, it takes one {}", name, given,
                                   value_name(*option));
            }
            return fmt::format("{}: {} is missing", name, value_name(*option));
        }
    }
    if (dynamic_cast<const CLI::ExtrasError*>(&error)) {
        // The first argument not taken, in the order given (CLI11 lists them last first).
        const std::vector<std::string> extras = app.remaining();
        const auto first = std::ranges::find_if(arguments, [&](const std::string& argument) {
            return std::ranges::find(extras, argument) != extras.end();
        });
        if (first != arguments.end()) {
            return first->starts_with('-') ? fmt::format("unknown option '{}'", *first)
                                           : fmt::format("unexpected argument '{}'", *first);
        }
    }
    return text;
}

// "--port: PORT is missing" when an option that takes a value is followed by another of the
// program's options instead ("--port --listen-addr 127.0.0.1"): CLI11 would take that option's
// name as the value. A value that starts with "--" is still given as "--opt=--value".
std::optional<std::string> value_missing(const CLI::App& app,
                                         const std::vector<std::string>& arguments) {
    for (std::size_t i = 0; i + 1 < arguments.size() && arguments[i] != "--"; ++i) {
        if (!arguments[i].starts_with('-')) continue;
        const CLI::Option* option = app.get_option_no_throw(arguments[i]);
        if (option == nullptr || option->get_items_expected_min() == 0) continue;
        const std::string& next = arguments[i + 1];
        if (next.starts_with('-') &&
            app.get_option_no_throw(next.substr(0, next.find('='))) != nullptr) {
            return fmt::format("{}: {} is missing", option->get_name(), value_name(*option));
        }
        ++i;  // its value
    }
    return std::nullopt;
}

}  // namespace

std::optional<ExitWith> parse(CLI::App& app, const std::vector<std::string>& arguments,
                              std::ostream& out, std::ostream& err,
                              const std::map<std::string, std::string>& long_help) {
    const auto usage = [&](const std::string& error) {
        err << "error: " << error << "\n\nUsage: " << app.get_name()
            << " [OPTIONS]\n\nFor more information, try '--help'.\n";
        return ExitWith{2};
    };
    if (auto missing = value_missing(app, arguments)) return usage(*missing);
    // CLI11 takes the arguments in reverse order.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        const bool long_form = std::ranges::find(arguments, "--help") != arguments.end();
        if (long_form) {
            for (const auto& [name, paragraph] : long_help) {
                if (CLI::Option* option = app.get_option_no_throw(name)) {
                    option->description(option->get_description() + "\n\n" + paragraph);
                }
            }
        }
        out << app.help();
        return ExitWith{0};
    } catch (const CLI::ParseError& e) {
        return usage(usage_error(app, e, arguments));
    }
    return std::nullopt;
}

}  // namespace varnel::cli
