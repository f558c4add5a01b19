// Console lines of the programs and the library's components ("[SERVER] …", "[DISCOVERY] …").
// Each call queues one whole line; one writer thread writes the queue out in order (standard
// output and standard error lines in the order they were queued), so lines from different
// threads never interleave and a caller never waits for the terminal or a pipe: a node keeps
// answering its peers while its standard output is slow or not read at all.
//
// The queue is bounded (queue_line_limit lines, queue_byte_limit bytes not yet written). A line
// that finds it full is dropped; once there is room again, one "{N} lines dropped" line takes
// the dropped lines' place on the stream they were meant for.
//
// Lines still queued when the process exits are written first, as long as the writer keeps
// making progress (it gives up after exit_wait without progress, as when nobody reads a pipe).
// Code that reads its own standard output back (a test capturing it) calls flush() first.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace varnel::console {

inline constexpr std::size_t queue_line_limit = 8192;
inline constexpr std::size_t queue_byte_limit = 1 << 20;
inline constexpr std::chrono::milliseconds exit_wait{1000};

// Queues `line` followed by "\n" for standard output.
void out(std::string_view line);
// Queues `line` followed by "\n" for standard error.
void err(std::string_view line);

// From now on, out() lines go to standard error as well. For a program whose standard output
// carries its one result (the dialer's answer to a prompt), so that the lines of the components
// it runs (the shard registry's, for one) stay off it.
void send_out_to_standard_error();

// Waits until every line queued before the call is written (or dropped). Blocks as long as
// the output blocks.
void flush();

}  // namespace varnel::console
