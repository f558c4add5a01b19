/*
 * Checks that a new message carries the current time in seconds and in milliseconds, and that
 * messages are written to JSON in one fixed form but read from several.
 */
#include "varnel/message.hpp"

#include <gtest/gtest.h>

#include "varnel/json.hpp"

#include "varnel/unix_time.hpp"

namespace varnel {
namespace {

TEST(JsonMessage, CreateStampsBothTimes) {
    const auto before_ms = unix_millis_now();
    const JsonMessage m = JsonMessage::create("alice", "hello");
    const auto after_ms = unix_millis_now();
    EXPECT_EQ(m.from, "alice");
    EXPECT_EQ(m.message, "hello");
    ASSERT_TRUE(m.send_time_ms);
    EXPECT_GE(*m.send_time_ms, m.timestamp * 1000);
    // For a timestamp of 1700000000 the accepted range is 1700000000000 up to, but not including,
    // 1700000002000.
    EXPECT_LT(*m.send_time_ms, m.timestamp * 1000 + 2000);  // a second may pass in between
    EXPECT_GE(*m.send_time_ms, before_ms);
    EXPECT_LE(*m.send_time_ms, after_ms);
    EXPECT_GE(m.timestamp, before_ms / 1000);
}

TEST(JsonMessage, JsonForms) {
    const JsonMessage with_time{"a", "hi \"you\"", 1700000000, 1700000000123};
    const JsonMessage without_time{"a", "", 5, std::nullopt};
    EXPECT_EQ(json::to_text(with_time).value(),
              R"({"from":"a","message":"hi \"you\"","timestamp":1700000000,)"
              R"("send_time_ms":1700000000123})");
    EXPECT_EQ(json::to_text(without_time).value(),
              R"({"from":"a","message":"","timestamp":5,"send_time_ms":null})");
    // Reading accepts any field order, skips the unknown x with its nested value, treats an absent
    // send_time_ms like null, and takes an array whose elements follow the order of the fields.
    const std::pair<std::string_view, JsonMessage> reads[] = {
        {R"({"from":"a","message":"","timestamp":5})", without_time},
        {R"({"timestamp":5,"send_time_ms":null,"x":{"y":[]},"message":"","from":"a"})",
         without_time},
        {R"(["a","hi \"you\"",1700000000,1700000000123])", with_time},
    };
    for (const auto& [text, expected] : reads) {
        EXPECT_EQ(json::from_text<JsonMessage>(text).value(), expected) << text;
    }
    // A missing field is reported at the opening brace of its object, a wrong type at the value
    // itself: column 55 is the minus sign of -5.
    const std::pair<std::string_view, std::string_view> errors[] = {
        {R"({"from":"a","timestamp":5})", "missing field `message` at line 1 column 1"},
        {R"({"from":"a","message":"","timestamp":5,"send_time_ms":-5})",
         "invalid type for field `send_time_ms`: expected non-negative integer, found negative "
         "integer at line 1 column 55"},
    };
    for (const auto& [text, error] : errors) {
        EXPECT_EQ(json::from_text<JsonMessage>(text).error().to_string(), error) << text;
    }
}

}  // namespace
}  // namespace varnel
