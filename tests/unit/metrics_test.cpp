/*
 * Checks the JSON form of the metrics types in both directions, and the texts of the errors for
 * bad input. One sample value and its expected text serve both alone and nested inside a response.
 */
#include "varnel/metrics.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "varnel/json.hpp"

namespace varnel {
namespace {

// The numbers all differ, so two swapped fields would change the text and fail the comparison.
PeerMetrics sample_metrics() {
    return {"12D3KooW", "cluster", 1, 2, {1.0, 2.5}, 3, 4, 5, 6};
}

// The sample 1.0 keeps its fraction when written, while the integer counters have none.
constexpr std::string_view sample_text =
    R"({"peer_id":"12D3KooW","namespace":"cluster","messages_sent":1,"messages_received":2,)"
    R"("latency_samples":[1.0,2.5],"bytes_sent":3,"bytes_received":4,"message_errors":5,)"
    R"("timeout_errors":6})";

TEST(Metrics, JsonForms) {
    EXPECT_EQ(json::to_text(sample_metrics()).value(), sample_text);
    EXPECT_EQ(json::from_text<PeerMetrics>(sample_text).value(), sample_metrics());

    EXPECT_EQ(json::to_text(MetricsRequest{}).value(), "{}");
    // A request without fields still accepts unknown ones, and the array form only when it is
    // empty.
    for (const auto text : {"{}", " { \"unknown\" : 1 } ", "[]"}) {
        EXPECT_TRUE(json::from_text<MetricsRequest>(text)) << text;
    }
    EXPECT_EQ(json::from_text<MetricsRequest>("[1]").error().to_string(),
              "the array form has 1 elements, expected 0 at line 1 column 2");
    EXPECT_EQ(json::from_text<MetricsRequest>("null").error().to_string(),
              "invalid type: expected object, found null at line 1 column 1");

    const MetricsResponse none{false, "no metrics yet", std::nullopt};
    const MetricsResponse some{true, "ok", sample_metrics()};
    EXPECT_EQ(json::to_text(none).value(),
              R"({"success":false,"message":"no metrics yet","metrics":null})");
    // Doubled braces are literal ones to fmt; the single pair left takes the sample text.
    EXPECT_EQ(json::to_text(some).value(),
              fmt::format(R"({{"success":true,"message":"ok","metrics":{}}})", sample_text));
    const std::pair<std::string, MetricsResponse> reads[] = {
        {R"({"message":"no metrics yet","success":false})", none},
        {fmt::format(R"({{"metrics":{},"message":"ok","success":true}})", sample_text), some},
    };
    for (const auto& [text, expected] : reads) {
        EXPECT_EQ(json::from_text<MetricsResponse>(text).value(), expected) << text;
    }
}

TEST(Metrics, RejectsBadFields) {
    // Positions point into the nested text: column 134 is where "x" starts, and column 42 is the
    // opening brace of metrics. The first row also lacks bytes_sent and the fields after it, but
    // the bad element is met first and is what gets reported.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"success":true,"message":"ok","metrics":{"peer_id":"p","namespace":"n",)"
         R"("messages_sent":1,"messages_received":2,"latency_samples":[1,"x"]}})",
         "invalid type for field `metrics.latency_samples[1]`: expected number, found string at "
         "line 1 column 134"},
        {R"({"success":true,"message":"ok","metrics":{"peer_id":"p","namespace":"n"}})",
         "missing field `metrics.messages_sent` at line 1 column 42"},
        {R"({"success":"true","message":"ok"})",
         "invalid type for field `success`: expected boolean, found string at line 1 column 12"},
    };
    for (const auto& [text, error] : cases) {
        EXPECT_EQ(json::from_text<MetricsResponse>(text).error().to_string(), error) << text;
    }
}

}  // namespace
}  // namespace varnel
