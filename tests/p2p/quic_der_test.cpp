/*
 * Checks the DER helpers by encoding elements with write() and decoding them with read(),
 * read_time() and Reader. The time cases compare against Unix seconds or expect nothing, and the
 * Reader cases follow its position through successful and failed takes.
 */
#include "transport/quic/der.hpp"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace p2p::quic::der {
namespace {

Bytes element(std::uint8_t tag, std::string_view text) {
    Bytes out;
    write(out, tag, as_bytes(text));
    return out;
}

TEST(QuicDer, ReadsBothTimeFormsAndRefusesOthers) {
    // A UTCTime has a two-digit year: 50 to 99 mean 19xx and 00 to 49 mean 20xx, so "49" gives
    // 2049 and "50" gives 1950, which is negative in Unix seconds.
    const struct {
        const char* name;
        std::uint8_t tag;
        std::string_view text;
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {"UTCTime", utc_time_tag, "700101000000Z", 0},
        {"UTCTime of 2049", utc_time_tag, "491231235959Z", 2524607999},
        {"UTCTime of 1950", utc_time_tag, "500101000000Z", -631152000},
        {"GeneralizedTime", generalized_time_tag, "21260101000000Z", 4922899200},
        {"leap day", generalized_time_tag, "20240229120000Z", 1709208000},
        {"no such day", generalized_time_tag, "20230229120000Z", std::nullopt},
        {"hour 24", utc_time_tag, "240101240000Z", std::nullopt},
        {"second 60", utc_time_tag, "240101000060Z", std::nullopt},
        {"local time", utc_time_tag, "240101000000+0100", std::nullopt},
        {"fractions", generalized_time_tag, "20240101000000.5Z", std::nullopt},
        {"no seconds", utc_time_tag, "2401010000Z", std::nullopt},
        {"no zone", utc_time_tag, "2401010000000", std::nullopt},
        {"not digits", utc_time_tag, "24o101000000Z", std::nullopt},
        {"four-digit year in a UTCTime", utc_time_tag, "20240101000000Z", std::nullopt},
        {"another tag", octet_string_tag, "700101000000Z", std::nullopt},
    };
    for (const auto& c : cases) {
        const Bytes bytes = element(c.tag, c.text);
        const auto read_back = read(bytes);
        // Even the refused times are well-formed elements, so the refusal has to come from
        // read_time().
        ASSERT_TRUE(read_back) << c.name;
        EXPECT_EQ(read_time(*read_back), c.seconds) << c.name;
    }
}

TEST(QuicDer, ReaderTakesElementsInOrderAndStaysOnAMismatch) {
    Bytes contents;
    // The contents become 02 01 05 30 00: the integer 5, then an empty sequence.
    write(contents, integer_tag, Bytes{0x05});
    write(contents, sequence_tag, Bytes{});
    Reader reader(contents);
    EXPECT_FALSE(reader.take(sequence_tag));  // not next: nothing taken
    const auto integer = reader.take(integer_tag);
    ASSERT_TRUE(integer);
    EXPECT_EQ(Bytes(integer->value.begin(), integer->value.end()), Bytes{0x05});
    EXPECT_FALSE(reader.at_end());
    EXPECT_TRUE(reader.take(sequence_tag));
    EXPECT_TRUE(reader.at_end());
    EXPECT_FALSE(reader.take(sequence_tag));

    // The length announces two bytes but one follows; the failed take must leave the reader where
    // it was.
    const Bytes truncated = {0x02, 0x02, 0x05};
    Reader short_reader(truncated);
    EXPECT_FALSE(short_reader.take(integer_tag));
    EXPECT_FALSE(short_reader.at_end());
}

}  // namespace
}  // namespace p2p::quic::der
