/*
 * Parses and builds DER elements without copying on the way in: the spans in an Element point into
 * the caller's input, which must outlive them. read() checks one header and bounds its contents,
 * and Reader::take() applies it repeatedly, advancing by the whole element only when the tag
 * matches. read_time() turns an element already read into seconds, while write() is the reverse of
 * read() and emits the shortest length form that read() insists on.
 */
#include "transport/quic/der.hpp"

#include <chrono>

namespace p2p::quic::der {
namespace {

// The decimal number in `digits`, or nothing if one of them is no digit.
std::optional<int> decimal(ByteSpan digits) {
    int value = 0;
    for (const std::uint8_t c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::optional<Element> read(ByteSpan input) {
    if (input.size() < 2 || (input[0] & 0x1f) == 0x1f) return std::nullopt;
    const std::uint8_t tag = input[0];
    std::size_t length = input[1];
    std::size_t header = 2;
    if (length & 0x80) {
        const std::size_t count = length & 0x7f;
        // A count of 0 is the indefinite form, and a leading zero byte means the length is padded.
        // The size check comes first, so input[2] exists when it is read.
        if (count == 0 || count > 4 || input.size() < 2 + count || input[2] == 0)
            return std::nullopt;
        length = 0;
        // Big-endian: the bytes 82 01 00 after the tag give length 256 and a header of 4 bytes.
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | input[2 + i];
        if (length < 0x80) return std::nullopt;  // must have used the short form
        header += count;
    }
    // Subtracting cannot wrap, as the header is known to fit; adding a large length to it could.
    if (input.size() - header < length) return std::nullopt;
    return Element{tag, input.subspan(header, length), input.first(header + length)};
}

std::optional<Element> Reader::take(std::uint8_t tag) {
    auto element = read(rest_);
    if (!element || element->tag != tag) return std::nullopt;
    rest_ = rest_.subspan(element->whole.size());
    return element;
}

std::optional<std::int64_t> read_time(const Element& element) {
    const ByteSpan text = element.value;
    std::size_t year_digits = 0;
    // 13 characters are twelve digits and the Z; the four-digit year makes 15.
    if (element.tag == utc_time_tag && text.size() == 13)
        year_digits = 2;
    else if (element.tag == generalized_time_tag && text.size() == 15)
        year_digits = 4;
    else
        return std::nullopt;
    if (text.back() != 'Z') return std::nullopt;
    auto year = decimal(text.first(year_digits));
    const ByteSpan rest = text.subspan(year_digits);
    auto month = decimal(rest.subspan(0, 2));
    auto day = decimal(rest.subspan(2, 2));
    auto hour = decimal(rest.subspan(4, 2));
    auto minute = decimal(rest.subspan(6, 2));
    auto second = decimal(rest.subspan(8, 2));
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // 49 becomes 2049 and 50 becomes 1950.
    if (year_digits == 2) *year += *year < 50 ? 2000 : 1900;
    const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month),
                                           std::chrono::day(*day)};
    // ok() refuses dates such as 30 February; a leap second written as 60 is refused too.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    const auto days = std::chrono::sys_days(date).time_since_epoch().count();
    return std::int64_t{days} * 86400 + *hour * 3600 + *minute * 60 + *second;
}

void write(Bytes& out, std::uint8_t tag, ByteSpan contents) {
    out.push_back(tag);
    const std::size_t length = contents.size();
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        std::uint8_t digits[4];
        int count = 0;
        // Collected lowest byte first and written back in reverse: length 300 (0x012c) is stored
        // as 2c, 01 and comes out as 82 01 2c.
        for (std::size_t rest = length; rest != 0; rest >>= 8) digits[count++] = rest & 0xff;
        out.push_back(static_cast<std::uint8_t>(0x80 | count));
        while (count > 0) out.push_back(digits[--count]);
    }
    out.insert(out.end(), contents.begin(), contents.end());
}

}  // namespace p2p::quic::der
