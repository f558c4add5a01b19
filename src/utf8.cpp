/*
 * Validates, repairs, trims and escapes UTF-8 text. A single strict decoder step measures the
 * sequence at an offset; validation, lossy decoding and escaping advance by its result, while
 * trimming and the boundary searches only look at lead and continuation bytes and so rely on
 * well-formed input. The code point decoders do no checking of their own and need a length that
 * their caller has already established. Escaping comes in two forms that share one loop and differ
 * in how they treat quotes, backslashes, line feeds and tabs.
 */
#include "varnel/utf8.hpp"

#include <fmt/format.h>

namespace varnel::utf8 {
namespace {

// U+FFFD, the replacement character, encoded in UTF-8.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Length of the well-formed sequence that starts at `at`, or 0 when it is ill-formed; then
// `invalid_length` tells how many bytes form the maximal invalid subpart (at least 1).
std::size_t sequence_length(std::string_view bytes, std::size_t at, std::size_t& invalid_length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // Read without a bounds check, so `at` must be less than the size.
    const unsigned char lead = byte(at);
    invalid_length = 1;
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // Range allowed for the second byte. Some leads narrow it below; later bytes use the full 0x80
    // to 0xBF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 followed by less than A0 would be overlong, and ED followed by more than 9F would
        // encode a surrogate.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // F0 followed by less than 90 would be overlong, and F4 followed by more than 8F would
        // exceed U+10FFFF.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= bytes.size()) return 0;
        const unsigned char next = byte(at + i);
        const unsigned char min = i == 1 ? low : 0x80;
        const unsigned char max = i == 1 ? high : 0xBF;
        if (next < min || next > max) return 0;
        // Counts the bytes accepted so far, in case the next one fails. For E2 82 41 the result is
        // 0 with an invalid length of 2, so decode_lossy writes one replacement and resumes at 41,
        // the letter A.
        invalid_length = i + 1;
    }
    return length;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Strips the marker bits and joins the payloads: E2 80 83 gives 0x2000 | 0 | 3, which is U+2003, a
// white space character.
char32_t decode_at(std::string_view text, std::size_t at, std::size_t length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    switch (length) {
        case 1:
            return byte(0);
        case 2:
            return (char32_t{byte(0)} & 0x1F) << 6 | (byte(1) & 0x3F);
        case 3:
            return (char32_t{byte(0)} & 0x0F) << 12 | (char32_t{byte(1)} & 0x3F) << 6 |
                   (byte(2) & 0x3F);
        default:
            return (char32_t{byte(0)} & 0x07) << 18 | (char32_t{byte(1)} & 0x3F) << 12 |
                   (char32_t{byte(2)} & 0x3F) << 6 | (byte(3) & 0x3F);
    }
}

// Meaningful only for the lead byte of well-formed text: a stray continuation byte would also
// yield 2.
std::size_t length_from_lead(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    return 2;
}

}  // namespace

std::size_t sequence_length(std::string_view bytes, std::size_t at) {
    std::size_t invalid_length = 0;
    return sequence_length(bytes, at, invalid_length);
}

bool is_valid(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = sequence_length(bytes, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t invalid = 0;
        const std::size_t length = sequence_length(bytes, at, invalid);
        if (length == 0) {
            out += replacement;
            // `invalid` is at least 1, so the loop advances on malformed input too.
            at += invalid;
        } else {
            out.append(bytes.substr(at, length));
            at += length;
        }
    }
    return out;
}

// Returns a view into the caller's storage, which must outlive the result. Text made up only of
// white space gives an empty view.
std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t length = length_from_lead(static_cast<unsigned char>(text[begin]));
        // The length test must come first, as it keeps decode_at from reading past a sequence cut
        // off at the end.
        if (begin + length > text.size() || !is_white_space(decode_at(text, begin, length))) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Steps back from the last byte to the lead of the final character, never before `begin`.
        std::size_t start = end - 1;
        while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) --start;
        if (!is_white_space(decode_at(text, start, end - start))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// For the two bytes C3 A9, offset 1 moves forward to 2 here and back to 0 in
// boundary_at_or_before. Offsets past the end become the size.
std::size_t boundary_at_or_after(std::string_view text, std::size_t offset) {
    while (offset < text.size() && is_continuation(static_cast<unsigned char>(text[offset]))) {
        ++offset;
    }
    return offset < text.size() ? offset : text.size();
}

std::size_t boundary_at_or_before(std::string_view text, std::size_t offset) {
    if (offset >= text.size()) return text.size();
    while (offset > 0 && is_continuation(static_cast<unsigned char>(text[offset]))) --offset;
    return offset;
}

}  // namespace varnel::utf8

namespace varnel {
namespace {

// The code point of the well-formed sequence of `length` bytes at `at`.
char32_t decode_at(std::string_view text, std::size_t at, std::size_t length) {
    // Widening to char32_t first keeps the shifts in unsigned 32-bit arithmetic.
    const auto byte = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(text[at + i]));
    };
    switch (length) {
        case 1:
            return byte(0);
        case 2:
            return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
        case 3:
            return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
        default:
            return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 |
                   (byte(3) & 0x3F);
    }
}

// Code points that a terminal does not show as themselves: the controls (C0, DEL, C1, among
// them the 8-bit CSI U+009B), the format characters (the soft hyphen, zero-width characters,
// the bidirectional embeddings, overrides and isolates, the byte order mark, the tag
// characters...), the line and paragraph separators, private use and noncharacters.
bool is_non_printing(char32_t c) {
    struct Range {
        char32_t first, last;
    };
    // Both ends are inclusive. The entries must stay in ascending order, because the search gives
    // up at the first range that starts above `c`.
    static constexpr Range ranges[] = {
        {0x0000, 0x001F},   {0x007F, 0x009F},    {0x00AD, 0x00AD},   {0x0600, 0x0605},
        {0x061C, 0x061C},   {0x06DD, 0x06DD},    {0x070F, 0x070F},   {0x0890, 0x0891},
        {0x08E2, 0x08E2},   {0x180E, 0x180E},    {0x200B, 0x200F},   {0x2028, 0x202E},
        {0x2060, 0x2064},   {0x2066, 0x206F},    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},
        {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
        {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
    };
    if ((c & 0xFFFE) == 0xFFFE) return true;  // U+FFFE, U+FFFF and their copies in every plane
    for (const auto& range : ranges) {
        if (c < range.first) return false;
        if (c <= range.last) return true;
    }
    return false;
}

}  // namespace

namespace {

// Appends `text` to `result` with the escapes of quoted_text; quotes and backslashes are escaped
// when `quoting`, line feeds and tabs kept as they are when `keep_layout`.
void append_escaped(std::string& result, std::string_view text, bool quoting, bool keep_layout) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t length = utf8::sequence_length(text, i);
        if (length == 0) {
            // Escapes one byte at a time, so that each original value stays visible: E2 82 41
            // becomes \x{e2}\x{82}A.
            result += fmt::format("\\x{{{:02x}}}", c);
            ++i;
            continue;
        }
        const char32_t code_point = decode_at(text, i, length);
        // `c` is the first byte of the sequence; the ASCII comparisons cannot match a longer
        // sequence, whose lead is at least 0xC2.
        if (quoting && (c == '"' || c == '\\')) {
            result += '\\';
            result += static_cast<char>(c);
        } else if (keep_layout && (c == '\n' || c == '\t')) {
            // Must be tested before the named escapes below, which would otherwise rewrite the
            // layout. A carriage return is escaped in both modes.
            result += static_cast<char>(c);
        } else if (c == '\n') {
            result += "\\n";
        } else if (c == '\r') {
            result += "\\r";
        } else if (c == '\t') {
            result += "\\t";
        } else if (c == '\0') {
            result += "\\0";
        } else if (is_non_printing(code_point)) {
            result += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code_point));
        } else {
            result.append(text.substr(i, length));
        }
        i += length;
    }
}

}  // namespace

std::string quoted_text(std::string_view text) {
    return "\"" + escaped_text(text) + "\"";
}

std::string escaped_text(std::string_view text) {
    std::string result;
    append_escaped(result, text, true, false);
    return result;
}

// Keeps line feeds and tabs for multi-line output. Backslashes are not doubled, so an escape in
// the result looks the same as one already spelled out in the input.
std::string printable_text(std::string_view text) {
    std::string result;
    append_escaped(result, text, false, true);
    return result;
}

}  // namespace varnel
