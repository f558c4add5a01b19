/*
 * Checks that a record without an expiry is not expired, and that one with an expiry turns expired
 * at that exact instant, not a nanosecond before.
 */
#include "p2p/protocols/kad/record.hpp"

#include <gtest/gtest.h>

namespace {

using p2p::kad::Record;

TEST(KadRecord, ExpiryIsOptionalAndInclusive) {
    const auto t0 = Record::Clock::time_point{} + std::chrono::seconds(100);
    Record r{p2p::Bytes{'k'}, p2p::Bytes{'v'}};
    EXPECT_FALSE(r.is_expired(t0));
    r.expires = t0;
    EXPECT_FALSE(r.is_expired(t0 - std::chrono::nanoseconds(1)));
    EXPECT_TRUE(r.is_expired(t0));
    EXPECT_FALSE(r.publisher.has_value());
}

}  // namespace
