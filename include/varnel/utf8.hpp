// UTF-8 helpers for text that comes from outside (program output, file paths) and for the split
// points of a job's input text. Validity and environment variables: env.hpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnel::utf8 {

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at `at` (< bytes.size()), or 0
// when it is ill-formed (overlong, a surrogate, past U+10FFFF, cut short).
std::size_t sequence_length(std::string_view bytes, std::size_t at);

// True when `bytes` is well-formed UTF-8 throughout.
bool is_valid(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one replacement per maximal invalid
// subpart (the substitution practice the Unicode standard recommends).
std::string decode_lossy(std::string_view bytes);

// `text` without leading and trailing white space (the Unicode White_Space characters). `text`
// must be valid UTF-8.
std::string_view trim(std::string_view text);

// The first offset at or after `offset` that does not fall inside a multi-byte character, at most
// text.size().
std::size_t boundary_at_or_after(std::string_view text, std::size_t offset);

// The last offset at or before `offset` that does not fall inside a multi-byte character.
std::size_t boundary_at_or_before(std::string_view text, std::size_t offset);

}  // namespace varnel::utf8

namespace varnel {

// A text in its quoted diagnostic form, for printing what a peer or a program sent: in double
// quotes, with quotes and backslashes escaped, \n \r \t \0 for those controls, \u{..} (hex) for
// every other code point a terminal would not show as itself (C0 and C1 controls, DEL, format
// characters such as the bidirectional overrides and zero-width ones, line and paragraph
// separators, private use, noncharacters), so a peer's text can neither start a terminal escape
// sequence nor reorder the line it is printed on. Bytes that are not UTF-8 are shown as \x{..}.
std::string quoted_text(std::string_view text);
// The same escapes without the quotes, for a peer's text printed in a line of fixed form (a
// peer id in "from {}"): a well-formed text prints as itself.
std::string escaped_text(std::string_view text);

// A body of text from a peer or a program (a generated answer) for printing as it stands: line
// feeds and tabs kept, no quotes added, other control characters (a terminal's escape
// sequences among them) and bytes that are not UTF-8 escaped as quoted_text escapes them.
std::string printable_text(std::string_view text);

}  // namespace varnel
