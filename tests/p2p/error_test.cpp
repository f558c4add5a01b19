/*
 * Checks that error codes convert to std::error_code with fixed texts and the "p2p" category, and
 * that a failed Result keeps its code.
 */
#include "p2p/core/error.hpp"

#include <gtest/gtest.h>

namespace p2p {
namespace {

TEST(P2pError, CodesCarryReadableTexts) {
    const struct {
        Errc code;
        const char* text;
    } cases[] = {
        {Errc::connection_closed, "connection closed"},
        {Errc::peer_id_mismatch, "remote peer id does not match the dialled one"},
        {Errc::message_too_large, "message too large"},
    };
    for (const auto& c : cases) {
        // This implicit conversion compiles only while Errc is registered through
        // std::is_error_code_enum.
        std::error_code ec = c.code;
        EXPECT_EQ(ec.message(), c.text);
        EXPECT_STREQ(ec.category().name(), "p2p");
    }
}

TEST(P2pError, ResultCarriesTheError) {
    Result<int> r = fail(Errc::timeout);
    // Stops the test here on a value, so error() is read only from a failed Result.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Errc::timeout);
}

}  // namespace
}  // namespace p2p
