// What parsing a program's command line decided: run with its options, or exit at once. Every
// node program's parse_args returns ParsedArgs<Args> of its role's options.
#pragma once

#include <variant>

namespace varnel {

// The program is not to run: exit with this status (0 after help, 2 after a usage error; the
// texts are already written).
struct ExitWith {
    int status;
};

// Run with these options, or exit.
template <typename Args>
using ParsedArgs = std::variant<Args, ExitWith>;

}  // namespace varnel
