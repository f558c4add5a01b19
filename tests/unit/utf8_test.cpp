/*
 * Runs tables of byte strings through the UTF-8 helpers and the functions that make text fit to
 * print. The first group repairs bad bytes, trims white space and finds character boundaries. The
 * second escapes what could disturb a terminal or mislead a reader, in a strict form for short
 * quoted values and a looser one that keeps the layout of longer text.
 */
#include "varnel/utf8.hpp"

#include <gtest/gtest.h>

namespace varnel::utf8 {
namespace {

// 0xE2 0x82 is a valid start cut short, so the two bytes share one replacement. After 0xED the
// byte 0xA0 is not allowed, so no valid start forms and the three surrogate bytes are replaced one
// by one.
TEST(Utf8, DecodeLossyReplacesEachMaximalInvalidPart) {
    const struct {
        std::string_view bytes;
        std::string_view decoded;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},              // truncated three-byte form: one U+FFFD
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: each byte replaced
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_lossy(c.bytes), c.decoded) << c.bytes;
}

// White space is matched as whole characters: the no-break space is two bytes and the ideographic
// space three. Spaces inside the text stay, and text of nothing but white space becomes empty.
TEST(Utf8, TrimRemovesUnicodeWhiteSpace) {
    const struct {
        std::string_view text;
        std::string_view trimmed;
    } cases[] = {
        {"  a b \n", "a b"},
        {"\t\r\n", ""},
        {"\xC2\xA0x\xE3\x80\x80", "x"},  // no-break space, ideographic space
        {"\xC3\xA9 ", "\xC3\xA9"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.text), c.trimmed) << c.text;
}

TEST(Utf8, BoundariesSkipContinuationBytes) {
    const std::string_view text =
        "a\xC3\xA9\xE2\x82\xAC"
        "b";  // a é € b: offsets 0 1 3 6, end 7
    const struct {
        std::size_t offset;
        std::size_t after;
        std::size_t before;
    } cases[] = {
        {0, 0, 0}, {1, 1, 1}, {2, 3, 1}, {4, 6, 3}, {5, 6, 3}, {6, 6, 6}, {7, 7, 7}, {20, 7, 7},
    };
    // Offset 2 lies inside the two-byte é, so the search forward gives 3 and the search back gives
    // 1. An offset already on a boundary is returned as it is, and 20, past the end, becomes 7
    // both ways.
    for (const auto& c : cases) {
        EXPECT_EQ(boundary_at_or_after(text, c.offset), c.after) << c.offset;
        EXPECT_EQ(boundary_at_or_before(text, c.offset), c.before) << c.offset;
    }
}

}  // namespace
}  // namespace varnel::utf8

namespace varnel {
namespace {

TEST(QuotedText, EscapesQuotesBackslashesAndControls) {
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"ipfs/0.1.0", "\"ipfs/0.1.0\""},
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
        {std::string("nul\0x", 5), "\"nul\\0x\""},
        {"\x1b[0m\x7f", "\"\\u{1b}[0m\\u{7f}\""},
        {"js-libp2p/3.6.2 UserAgent=v22 \xc3\xa9", "\"js-libp2p/3.6.2 UserAgent=v22 \xc3\xa9\""},
        {"bad\xff", "\"bad\\x{ff}\""},
        {"\xc0\xaf", "\"\\x{c0}\\x{af}\""},
        // C1 controls: NEL, and the 8-bit control sequence introducer with a whole CSI sequence
        {"a\xc2\x85"
         "b",
         "\"a\\u{85}b\""},
        {"\xc2\x9b"
         "31m"
         "red",
         "\"\\u{9b}31mred\""},
        {"\xc2\x80\xc2\x9f\xc2\xa0", "\"\\u{80}\\u{9f}\xc2\xa0\""},  // NBSP prints
        // bidirectional override and isolate, zero width space, BOM, line separator, tag
        {"user\xe2\x80\xaetxt.exe", "\"user\\u{202e}txt.exe\""},
        {"\xe2\x81\xa6x\xe2\x80\x8b\xef\xbb\xbf\xe2\x80\xa8",
         "\"\\u{2066}x\\u{200b}\\u{feff}\\u{2028}\""},
        {"\xf3\xa0\x80\x81", "\"\\u{e0001}\""},
        // private use and noncharacters; other letters of every plane print as themselves
        {"\xee\x80\x80\xef\xbf\xbf\xf0\x9f\x98\x80\xe4\xb8\xad",
         "\"\\u{e000}\\u{ffff}\xf0\x9f\x98\x80\xe4\xb8\xad\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quoted_text(c.text), c.expected);
        // The unquoted form has the same escapes.
        EXPECT_EQ("\"" + escaped_text(c.text) + "\"", c.expected);
    }
}

// Quotes and backslashes stay as they are here, so the result cannot be turned back into the
// original without doubt. A carriage return is escaped although a newline is not, since it could
// overwrite the line already shown.
TEST(PrintableText, KeepsLinesAndTabsAndEscapesTheOtherControls) {
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"Paris is the capital.\nIt lies on the Seine.\n",
         "Paris is the capital.\nIt lies on the Seine.\n"},
        {"a\"b\\c\td \xc3\xa9", "a\"b\\c\td \xc3\xa9"},
        {"\x1b]0;title\x07\x1b[2J\r", "\\u{1b}]0;title\\u{7}\\u{1b}[2J\\r"},
        {std::string("nul\0", 4), "nul\\0"},
        {"bad\xff", "bad\\x{ff}"},
    };
    // The failure text shows the input in quoted form, so its raw escape sequences don't reach the
    // terminal.
    for (const auto& c : cases)
        EXPECT_EQ(printable_text(c.text), c.expected) << quoted_text(c.text);
}

}  // namespace
}  // namespace varnel
