#include "varnel/server.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <ostream>

namespace varnel::server {
namespace {

constexpr const char* about_text =
    "Simple Kademlia Bootstrap Node - Acts as a bootstrap node for the DHT network";

// A port is a decimal number from 0 to 65535, nothing else (no sign, no hexadecimal).
std::string check_port(const std::string& text) {
    const bool digits = !text.empty() && text.size() <= 5 &&
                        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoul(text) > 65535) {
        return fmt::format("invalid port '{}': expected a decimal number from 0 to 65535", text);
    }
    return {};
}

// Length of the UTF-8 sequence starting at text[i], or 0 when it is not valid UTF-8.
std::size_t utf8_length(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xE  ? 3
                               : (lead >> 3) == 0x1E ? 4
                                                     : 0;
    if (length == 0 || i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if (length == 2 && lead < 0xC2) return 0;
    if (length == 3 && ((lead == 0xE0 && byte(i + 1) < 0xA0) || (lead == 0xED && byte(i + 1) >= 0xA0))) {
        return 0;
    }
    if (length == 4 && ((lead == 0xF0 && byte(i + 1) < 0x90) || lead > 0xF4 ||
                        (lead == 0xF4 && byte(i + 1) >= 0x90))) {
        return 0;
    }
    return length;
}

}  // namespace

ParsedArgs parse_args(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    CLI::App app{about_text, "server"};
    Args args;
    std::string port_text = std::to_string(args.port);
    app.add_option("--listen-addr", args.listen_addr, "Listen address (default: 0.0.0.0)")
        ->option_text("LISTEN_ADDR");
    app.add_option("--port", port_text, "Listen port (default: 51820)")
        ->option_text("PORT")
        ->check(CLI::Validator(check_port, "", "port"));

    // CLI11 takes the arguments in reverse order.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return ExitWith{0};
    } catch (const CLI::ParseError& e) {
        err << "error: " << e.what() << "\n\nUsage: server [OPTIONS]\n\nFor more information, try '--help'.\n";
        return ExitWith{2};
    }
    args.port = static_cast<std::uint16_t>(std::stoul(port_text));
    return args;
}

std::string quoted_text(std::string_view text) {
    std::string result = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t length = utf8_length(text, i);
        if (length == 0) {
            result += fmt::format("\\x{{{:02x}}}", c);
            ++i;
            continue;
        }
        if (length > 1) {
            result.append(text.substr(i, length));
        } else if (c == '"' || c == '\\') {
            result += '\\';
            result += static_cast<char>(c);
        } else if (c == '\n') {
            result += "\\n";
        } else if (c == '\r') {
            result += "\\r";
        } else if (c == '\t') {
            result += "\\t";
        } else if (c == '\0') {
            result += "\\0";
        } else if (c < 0x20 || c == 0x7f) {
            result += fmt::format("\\u{{{:x}}}", c);
        } else {
            result += static_cast<char>(c);
        }
        i += length;
    }
    result += '"';
    return result;
}

}  // namespace varnel::server
