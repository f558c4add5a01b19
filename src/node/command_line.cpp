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

std::optional<ExitWith> parse(CLI::App& app, const std::vector<std::string>& arguments,
                              std::ostream& out, std::ostream& err,
                              const std::map<std::string, std::string>& long_help) {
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
        err << "error: " << e.what() << "\n\nUsage: " << app.get_name()
            << " [OPTIONS]\n\nFor more information, try '--help'.\n";
        return ExitWith{2};
    }
    return std::nullopt;
}

}  // namespace varnel::cli
