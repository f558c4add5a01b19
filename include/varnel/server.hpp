// The relay server role: the bootstrap node's options, its composed behaviour and its run loop.
// The `server` executable only parses its options and calls run_bootstrap.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace varnel::server {

// Command-line options of the `server` command.
struct Args {
    std::string listen_addr = "0.0.0.0";  // --listen-addr LISTEN_ADDR, an IPv4 address in dotted form
    std::uint16_t port = 51820;           // --port PORT, 0 lets the system pick one
};

// What parsing the command line decided: run with these options, or exit with this status
// (0 after --help, 2 after a usage error; the texts are already written to `out` / `err`).
struct ExitWith {
    int status;
};
using ParsedArgs = std::variant<Args, ExitWith>;

// `arguments` excludes the program name.
ParsedArgs parse_args(const std::vector<std::string>& arguments, std::ostream& out,
                      std::ostream& err);

// A text in its quoted diagnostic form: in double quotes, with quotes, backslashes and control
// characters escaped (a"b and a line feed become "a\"b\n"). Bytes that are not UTF-8 are shown
// as \x{..}.
std::string quoted_text(std::string_view text);

}  // namespace varnel::server
