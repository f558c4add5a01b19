// Console lines of the library's components ("[DISCOVERY] …", "[TORRENT] …"). Each call writes
// one whole line and its line feed under one process-wide lock and flushes it, so lines from
// different threads never interleave and a line is out before the call returns.
#pragma once

#include <string_view>

namespace varnel::console {

// `line` followed by "\n" on standard output.
void out(std::string_view line);
// `line` followed by "\n" on standard error.
void err(std::string_view line);

}  // namespace varnel::console
